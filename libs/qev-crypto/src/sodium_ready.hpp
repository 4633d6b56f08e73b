#pragma once
// libsodium must be initialised once before its first use; every entry point
// that reaches libsodium calls this (cheap after the first call).
namespace qev::crypto::impl {
void sodium_ready();
}  // namespace qev::crypto::impl
