#pragma once

// Files, standard streams and the environment: the only place that touches them.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace platform {

/// The system's text for an error number, in the form "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);
/// The description used when text that must be UTF-8 is not.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

/// What opening a named pipe does while no process has it open for writing.
enum class PipeWriter {
  Await,    // waits for a writer, as a shell's redirection does
  Require,  // fails at once with "pipe has no writer"
};

/// Reads a whole file as bytes. Fails with the system's description of the error.
base::Result<std::string, std::string> read_file(const std::string& path);
/// Reads a whole file and requires valid UTF-8. With PipeWriter::Require a named pipe that no
/// process writes to fails with "pipe has no writer" instead of waiting (Windows never waits).
base::Result<std::string, std::string> read_text_file(const std::string& path,
                                                      PipeWriter pipe = PipeWriter::Await);
/// Reads standard input to its end and requires valid UTF-8.
base::Result<std::string, std::string> read_stdin_text();

/// The last component of `path` under the system's path rules ("/" separates on POSIX; "/" and
/// "\\" on Windows, after any drive prefix such as "C:"), skipping empty and "." components;
/// nothing when none is left ("", a root, "."). ".." is returned as it stands.
std::optional<std::string_view> last_path_component(std::string_view path);

/// True when `path` names an existing directory (links followed).
bool is_directory(const std::string& path);
/// True when `path` names an existing file system entry of any kind (links followed).
bool exists(const std::string& path);
/// What stands at `path` itself, a final link not followed.
enum class EntryKind {
  None,          // nothing
  Directory,     // a directory, or a link to one
  DanglingLink,  // a link that leads to nothing
  Other,         // a file, a link to one, a device, a pipe
};
EntryKind entry_kind(const std::string& path);
/// True when both paths name one existing file (links followed, hard links included): the same
/// device and inode, or on Windows the same volume and file index.
bool same_file(const std::string& a, const std::string& b);

/// Puts a descriptor that refuses to be written (and read) where standard input, output or
/// error is closed, so that no file this run opens takes that number: a key meant for a closed
/// standard output must fail to be written, not land in a file. Nothing to do on Windows.
void reserve_standard_streams();

/// What standard output is when it is a regular file that group or others may read: its path,
/// relative to the working directory when it lies beneath it, as /proc/self/fd/1 names it; an
/// empty text where the system does not say. Nothing for a pipe, a terminal or a file only its
/// owner may read, and always nothing on Windows, whose files have no such mode bits.
std::optional<std::string> stdout_file_readable_by_others();

/// Writes everything to standard output or standard error. Fails with the system's text.
base::Result<void, std::string> write_stdout(std::string_view bytes);
base::Result<void, std::string> write_stderr(std::string_view bytes);

/// The value of an environment variable, if it is set.
std::optional<std::string> get_env(const char* name);

}  // namespace platform
