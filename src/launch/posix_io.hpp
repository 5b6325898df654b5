#pragma once
// Small POSIX I/O helpers: whole writes and EINTR-safe reads.
// (The system's error texts come from os_error_text in bridge/socket.hpp.)
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pavix {

// Writes every byte, resuming after partial writes and EINTR. Returns false
// when the descriptor refuses the bytes (EPIPE included); errno tells why.
bool write_all(int fd, std::string_view bytes);

// Where the result line and the page's action lines go. Standard output
// until claim_result_output() runs; from then on a private copy of it, while
// descriptor 1 itself points at standard error, so that nothing a library or
// a child process (the web view's own processes) prints can land among the
// caller's lines.
int result_output_fd();
void claim_result_output();

// One read(2) into `into` (at most `size` bytes), retried on EINTR.
// Returns the byte count, 0 at end of input, -1 on error (errno set).
ssize_t read_some(int fd, char* into, std::size_t size);

// The system's description of an errno value followed by " (os error N)"
// (defined with the socket layer, which shares it).
std::string os_error_text(int code);

}  // namespace pavix
