/*
 * Computes on path text alone, with no file system access. Clean is the base of the rest: Join and
 * Dir pass their result through it, and Rel cleans both inputs first, so it can compare element by
 * element without meeting doubled or trailing slashes.
 */
#include "filepath.hpp"

#include <algorithm>
#include <vector>

namespace glowdeck::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of out that ".." may not back up past.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // Each pass consumes a slash or one element. For "a/../..", "a" is written, the first ".."
  // removes it, and the second finds nothing to remove and is kept, giving "..".
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the previous slash and drops that too, so "a/b" becomes "a"; the floor
        // keeps the root slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." raises the floor, so a later ".." is added after it and cannot cancel it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipped before any separator is added; otherwise an empty first element would turn "a" into
    // "/a".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return {};
  return Clean(joined);
}

std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  const std::string targ = Clean(target_path);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_slashed = IsAbs(base);
  const bool targ_slashed = IsAbs(targ);
  if (base_slashed != targ_slashed) return std::nullopt;

  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Steps over the leading elements both paths share. b0 and t0 end at the first difference; equal
  // paths have already returned, so one is always found.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Undoing a ".." would need the name of the directory it left, which the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // One ".." per remaining base element: from "/home/u" to "/etc/xdg", "home/u" has one slash,
  // giving "../.." and then "/etc/xdg".
  if (b0 != bl) {
    const auto rest = std::string_view(base).substr(b0);
    const auto seps = std::count(rest.begin(), rest.end(), '/');
    std::string out = "..";
    for (long i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/file" gives "/"; an empty string would clean to ".".
  return Clean(path.substr(0, slash + 1));
}

}  // namespace glowdeck::filepath
