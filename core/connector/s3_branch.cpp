/*
 * Opens an S3 site through S3Fs and returns it as a FileSystem, passing a connect error through
 * unchanged.
 */
#include "core/connector/backends.hpp"
#include "core/fs/s3/s3.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_s3(const S3Params& params, const runtime::CancelToken&) {
  std::optional<std::string_view> region;
  // The view borrows the string inside params, which outlives the call.
  if (params.region) region = *params.region;
  auto s3 = fs::s3::S3Fs::connect(params.host, params.port, region, params.access_key, params.secret_key,
                                  params.connect_timeout);
  if (!s3) return fail(s3.error());
  return std::shared_ptr<fs::FileSystem>(std::move(*s3));
}

}  // namespace jyr_core::connector
