#pragma once

// The connect operation of each backend family, one function each, called by the connector
// with the parameters it decided. A backend that is not part of this build answers
// backend_unavailable(name): nothing pretends to connect.
//
// Each function lives in a file of its own (sftp_branch.cpp, ftp_branch.cpp, s3_branch.cpp,
// webdav_branch.cpp, device_branch.cpp), which the backend's code replaces when it is built.

#include <functional>
#include <memory>

#include "core/connector/params.hpp"
#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::connector {

Result<std::shared_ptr<fs::FileSystem>> connect_sftp(const SftpParams& params, const runtime::CancelToken& token);
Result<std::shared_ptr<fs::FileSystem>> connect_ftp(const FtpParams& params, const runtime::CancelToken& token);
Result<std::shared_ptr<fs::FileSystem>> connect_s3(const S3Params& params, const runtime::CancelToken& token);
Result<std::shared_ptr<fs::FileSystem>> connect_webdav(const WebDavParams& params, const runtime::CancelToken& token);
Result<std::shared_ptr<fs::FileSystem>> connect_device(const DeviceParams& params, const runtime::CancelToken& token);

// CoreError Protocol "the {name} backend is not available in this build".
CoreError backend_unavailable(std::string_view name);

}  // namespace jyr_core::connector

namespace jyr_core::connector {

// Stand-ins for the backend connect operations, for tests of the connector and of its callers:
// a set member is called instead of the backend's own function. Process-wide; install them with
// ScopedBackends for the length of a test.
struct BackendOverrides {
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const SftpParams&, const runtime::CancelToken&)> sftp;
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const FtpParams&, const runtime::CancelToken&)> ftp;
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const S3Params&, const runtime::CancelToken&)> s3;
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const WebDavParams&, const runtime::CancelToken&)> webdav;
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const DeviceParams&, const runtime::CancelToken&)> device;
};

// Installs overrides; returns the previous ones.
BackendOverrides set_backend_overrides(BackendOverrides overrides);

class ScopedBackends {
 public:
  explicit ScopedBackends(BackendOverrides o) : previous_(set_backend_overrides(std::move(o))) {}
  ~ScopedBackends() { set_backend_overrides(std::move(previous_)); }
  ScopedBackends(const ScopedBackends&) = delete;
  ScopedBackends& operator=(const ScopedBackends&) = delete;

 private:
  BackendOverrides previous_;
};

}  // namespace jyr_core::connector
