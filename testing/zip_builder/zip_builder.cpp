/*
 * Writes a ZIP through libzip into a growable memory source, then copies the finished bytes into a
 * string.
 */
#include "testing/zip_builder/zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

namespace glowdeck::testing {

std::string MakeZip(const std::vector<ZipItem>& items) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close drops the archive's reference to out; this extra one keeps the buffer alive for
  // reading back.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& it : items) {
    if (it.dir) {
      zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The final 0 leaves ownership with the caller: libzip borrows it.data, so items must stay
    // unchanged until zip_close reads them.
    zip_source_t* s = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, it.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add failed for " + it.name);
    if (it.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(out);
  // The offset at the end gives the archive's size; rewinding then lets the read start at byte 0.
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t len = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(len), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(len));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

}  // namespace glowdeck::testing
