// Theme pack archives through libzip. libzip trusts the sizes an archive
// declares, so every entry is read through a counter: more bytes than the
// central directory declares, fewer at the end, or a CRC that does not
// match, all fail. The declared sizes are checked against the limits before
// anything is decompressed, which keeps zip bombs out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <map>
#include <memory>

#include "base/files.hpp"
#include "base/shared_library.hpp"
#include "themepack/themepack.hpp"

namespace glowdeck::themepack {
namespace {

// One more than the limit, so an entry of exactly the limit can be read and reaching the cap
// already means too much.
constexpr int64_t kReadCap = kMaxArchiveBytes + 1;

// libzip, opened with the first archive: it brings libcrypto and libbz2
// along, which no other command should pay for at start.
struct ZipLibrary {
  // decltype does not evaluate its operand, so these members take their types from zip.h without
  // creating a link-time reference to libzip. Every member is bound by name in LoadZipLibrary; a
  // new one must be added there too, or it stays null.
  decltype(&zip_error_init) error_init;
  decltype(&zip_error_init_with_code) error_init_with_code;
  decltype(&zip_error_fini) error_fini;
  decltype(&zip_error_strerror) error_strerror;
  decltype(&zip_error_code_zip) error_code_zip;
  decltype(&zip_get_error) get_error;
  decltype(&zip_file_get_error) file_get_error;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_stat_init) stat_init;
  decltype(&zip_stat_index) stat_index;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_fclose) fclose;
  decltype(&zip_source_buffer_create) source_buffer_create;
  decltype(&zip_source_free) source_free;
  decltype(&zip_open_from_source) open_from_source;
  decltype(&zip_fdopen) fdopen;
  decltype(&zip_discard) discard;
};

// Fills one static table and returns a pointer to it, which therefore stays valid for the life of
// the process. Zip is the caller that makes sure this runs once.
Result<const ZipLibrary*> LoadZipLibrary() {
  static ZipLibrary lib;
  auto opened = OpenSharedLibrary("libzip.so.4", "load libzip");
  if (!opened) return Fail(opened.error());
  void* h = *opened;
  auto bind = [h](const char* name, auto& slot) { return BindSymbol(h, name, slot); };
  // The && chain stops at the first name that cannot be bound, so no later lookup runs before
  // dlerror is asked for the reason.
  const bool bound =
      bind("zip_error_init", lib.error_init) && bind("zip_error_init_with_code", lib.error_init_with_code) &&
      bind("zip_error_fini", lib.error_fini) && bind("zip_error_strerror", lib.error_strerror) &&
      bind("zip_error_code_zip", lib.error_code_zip) && bind("zip_get_error", lib.get_error) &&
      bind("zip_file_get_error", lib.file_get_error) &&
      bind("zip_file_get_external_attributes", lib.file_get_external_attributes) &&
      bind("zip_get_num_entries", lib.get_num_entries) && bind("zip_stat_init", lib.stat_init) &&
      bind("zip_stat_index", lib.stat_index) && bind("zip_fopen_index", lib.fopen_index) &&
      bind("zip_fread", lib.fread) && bind("zip_fclose", lib.fclose) &&
      bind("zip_source_buffer_create", lib.source_buffer_create) && bind("zip_source_free", lib.source_free) &&
      bind("zip_open_from_source", lib.open_from_source) && bind("zip_fdopen", lib.fdopen) &&
      bind("zip_discard", lib.discard);
  if (!bound) return Fail(Errorf("load libzip: {}", dlerror()));
  return &lib;
}

// The static makes the load happen once, even with several threads calling. A failure is kept as
// well: later calls get the same error without another attempt.
Result<const ZipLibrary*> Zip() {
  static const Result<const ZipLibrary*> loaded = LoadZipLibrary();
  return loaded;
}

// The table, for the steps that run after an entry point loaded it.
const ZipLibrary& Z() { return **Zip(); }

// Shared by ZipError and the checks in ListEntries and ReadEntry, so a broken archive reads the
// same whoever notices it.
const Error& ErrZipFormat() {
  static const Error e = NewError("zip: not a valid zip file");
  return e;
}
const Error& ErrZipChecksum() {
  static const Error e = NewError("zip: checksum error");
  return e;
}

// Changes ASCII capitals only and accepts an empty string. It lets libzip's sentence follow the
// "zip: " prefix.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The two codes for a damaged or foreign file collapse into one error. For the others the text
// must be copied into the result before error_fini, which may release it. The library has to be
// loaded by then.
Error ZipError(int code) {
  if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) return ErrZipFormat();
  zip_error_t err;
  Z().error_init_with_code(&err, code);
  Error out = Errorf("zip: {}", LowerFirst(Z().error_strerror(&err)));
  Z().error_fini(&err);
  return out;
}

// zip_discard closes an archive without writing anything back, which suits one opened only for
// reading.
struct Discard {
  void operator()(zip_t* za) const { Z().discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, Discard>;

// What the central directory says about an entry. ReadEntry later holds the decompressed data to
// this size and checksum.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // as stored
  zip_uint64_t size = 0;
  uint32_t crc = 0;
  bool dir = false;
};

// A trailing slash settles it; otherwise the attributes are read according to the system that
// wrote them. Unix keeps the file mode in the upper 16 bits, so 0x41ED0000 gives 040755, a
// directory. If the attributes cannot be read the entry counts as a file, and its size is still
// checked.
bool IsDirectory(zip_t* za, zip_uint64_t i, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (Z().file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attr >> 16);
  if (opsys == ZIP_OPSYS_DOS) return (attr & 0x10) != 0;
  return false;
}

// Keeps the order of the archive, which LoadZipFiles needs to let the later of two equal names
// win.
Result<std::vector<Entry>> ListEntries(zip_t* za) {
  const zip_int64_t n = Z().get_num_entries(za, 0);
  if (n < 0) return Fail(ErrZipFormat());
  if (n > kMaxArchiveEntries) {
    return Fail(Errorf("theme pack ZIP has too many entries: got={} limit={}", n, kMaxArchiveEntries));
  }
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    Z().stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name bytes as stored, without libzip converting their character
    // set.
    if (Z().stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return Fail(ErrZipFormat());
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = st.name ? st.name : "";
    // A missing size becomes 0, so any content in that entry is refused when it is read.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    e.dir = IsDirectory(za, e.index, e.name);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Declared sizes, each and together, before anything is decompressed.
Status ValidateZipEntries(const std::vector<Entry>& entries, int64_t limit) {
  uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.dir) continue;
    if (e.size > static_cast<uint64_t>(limit)) {
      return Fail(Errorf("theme pack ZIP entry {} is too large: got={} limit={}", e.name, e.size, limit));
    }
    // The sum cannot wrap, because both parts are at most the limit at this point. For example,
    // 20971520 + 13631488 = 34603008 exceeds 33554432 although each fits alone.
    if (total + e.size > static_cast<uint64_t>(limit)) {
      return Fail(Errorf("theme pack ZIP expands beyond limit: got>{} limit={}", limit, limit));
    }
    total += e.size;
  }
  return Ok();
}

// Decompresses one entry in chunks of up to 64 KiB, counting bytes and updating the CRC along the
// way. At most one chunk beyond the declared size is ever held. The cleaned name serves only the
// error message.
Result<std::string> ReadEntry(zip_t* za, const Entry& e, const std::string& clean_name) {
  struct Close {
    void operator()(zip_file_t* f) const { Z().fclose(f); }
  };
  std::unique_ptr<zip_file_t, Close> f(Z().fopen_index(za, e.index, 0));
  if (!f) return Fail(ZipError(Z().error_code_zip(Z().get_error(za))));
  std::string out;
  uLong crc = crc32(0L, Z_NULL, 0);
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = Z().fread(f.get(), buf, sizeof buf);
    if (n < 0) {
      const int code = Z().error_code_zip(Z().file_get_error(f.get()));
      // libzip may notice a bad checksum itself; it is given the same error as the comparison at
      // the end.
      return Fail(code == ZIP_ER_CRC ? ErrZipChecksum() : ZipError(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n));
    if (static_cast<int64_t>(out.size()) >= kReadCap) {
      return Fail(Errorf("theme pack ZIP entry {} is too large", clean_name));
    }
    // More than the header declared: the entry lies about its size.
    if (out.size() > e.size) return Fail(ErrZipFormat());
  }
  // Catches the opposite lie: the data ended before the declared size was reached.
  if (out.size() != e.size) return Fail(ErrZipFormat());
  if (static_cast<uint32_t>(crc) != e.crc) return Fail(ErrZipChecksum());
  return out;
}

// The table points into the entries and the reader refers to the table, so both must live until
// LoadFromReader returns. Only files the loader asks for are decompressed.
Result<Pack> LoadZipFiles(zip_t* za) {
  auto entries = ListEntries(za);
  if (!entries) return Fail(entries.error());
  if (auto st = ValidateZipEntries(*entries, kMaxArchiveBytes); !st) return Fail(st.error());
  // Later entries win over earlier ones with the same cleaned name; names
  // that would leave the pack are left out.
  std::map<std::string, const Entry*> table;
  for (const auto& e : *entries) {
    if (e.dir) continue;
    auto name = CleanPackFile(e.name);
    // Assignment replaces an earlier pointer, so "./theme.json" after "theme.json" takes its
    // place.
    if (name) table[*name] = &e;
  }
  return LoadFromReader([za, &table](const std::string& name) -> Result<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return Fail(Errorf("open {}: file does not exist", name));
    return ReadEntry(za, *it->second, name);
  });
}

}  // namespace

// The archive is borrowed, not copied, and must stay alive during the call. The pack returned owns
// its data.
Result<Pack> LoadZipBytes(std::string_view name, std::string_view archive) {
  if (archive.empty()) return Fail(NewError("theme pack zip is empty"));
  if (auto lib = Zip(); !lib) return Fail(Wrapf(lib.error(), "open theme pack zip {}", name));
  if (static_cast<int64_t>(archive.size()) > kMaxArchiveBytes) {
    return Fail(Errorf("theme pack zip too large: got={} limit={}", archive.size(), kMaxArchiveBytes));
  }
  zip_error_t err;
  Z().error_init(&err);
  // The 0 tells libzip not to free the buffer, which belongs to the caller.
  zip_source_t* src = Z().source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    const int code = Z().error_code_zip(&err);
    Z().error_fini(&err);
    return Fail(Wrapf(ZipError(code), "open theme pack zip {}", name));
  }
  zip_t* za = Z().open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // The archive takes over the source only when opening succeeds, so after a failure it has to
    // be freed here.
    Z().source_free(src);
    // The code must be taken out before error_fini clears the error.
    const int code = Z().error_code_zip(&err);
    Z().error_fini(&err);
    return Fail(Wrapf(ZipError(code), "open theme pack zip {}", name));
  }
  Z().error_fini(&err);
  ArchivePtr archive_ptr(za);
  return LoadZipFiles(za);
}

Result<Pack> LoadZip(const std::string& path) {
  if (auto lib = Zip(); !lib) return Fail(Wrap("open theme pack zip", lib.error()));
  // O_CLOEXEC keeps the descriptor from leaking into programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap("open theme pack zip", PathError("open", path, errno)));
  int code = 0;
  zip_t* za = Z().fdopen(fd, ZIP_RDONLY, &code);  // owns fd from here on success
  // On failure the descriptor still belongs to this function, so it has to be closed here.
  if (!za) {
    ::close(fd);
    return Fail(Wrap("open theme pack zip", ZipError(code)));
  }
  ArchivePtr archive_ptr(za);
  return LoadZipFiles(za);
}

}  // namespace glowdeck::themepack
