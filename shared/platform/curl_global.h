#pragma once

namespace zarvelin {

// libcurl's process-wide set-up, done once before the first transfer of
// any of our curl users (downloads, FTP). Thread-safe.
void CurlGlobalInit();

} // namespace zarvelin
