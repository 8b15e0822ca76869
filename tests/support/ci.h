// Whether the tests run under continuous integration (CI=true): tests that need an outside
// program (podman, llama.cpp's tools) then fail when it is missing instead of skipping.
//
// Reads the process environment; thread-safe as long as nothing calls setenv meanwhile.
#pragma once

namespace talmyr::testsupport {

// CI is "true" (trimmed, any case).
bool runningUnderCI();

}  // namespace talmyr::testsupport
