#pragma once
// Passwords of files that have a password of their own, for the qdisk
// commands that open such files (cat, get, put, mount). One source per
// process: the first line of a file (--file-password-file, read once when
// the source is set, so a serving process that changed its working folder
// still has it) and/or a prompt on the terminal without echo. A password
// that was given and did not fit is not given again for that file: the next
// ask goes to the terminal, or the open is cancelled. Passwords are kept in
// memory only while the process runs and are never printed.

#include <string>

namespace qd {
class TSingleFileSystem;
}

namespace qd::cli {

// file: "" for none. mayPrompt: the terminal may be asked (when there is one).
void SetFilePasswordSource(const std::string& file, bool mayPrompt);
// Lets `fs` ask the source whenever it opens a file with its own password.
void AttachFilePasswords(TSingleFileSystem& fs);
// Whether an open was cancelled because no password fitted (for messages).
bool FilePasswordWasRefused();

}  // namespace qd::cli
