// S3 replies: the text and block readers, the error mapping and the listing's well-formedness check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fs/s3/s3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  using namespace jyr_core::fs;
  for (const char* name : {"Key", "Prefix", "Code", "Message", "UploadId"}) (void)s3::xml_texts(doc, name);
  for (const auto& block : s3::xml_blocks(doc, "Contents")) {
    (void)s3::xml_texts(block, "Key");
    (void)s3::xml_texts(block, "Size");
  }
  (void)s3::map_error(size > 0 ? static_cast<std::uint16_t>(data[0] * 3) : 0, doc, "/b/k");
  return 0;
}
