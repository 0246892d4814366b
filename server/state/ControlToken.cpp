/*
 * Creates, stores, reloads and compares the secret token that gives control of the server.
 * Preparation first resolves the optional group and vets a file already in place, then either
 * reads its token or generates a new one from the kernel's random source. Nothing is written until
 * the pending result is saved, and a token that came from the file is not written again. File
 * checks, reading and random failures report through ControlTokenError, so a caller gets either a
 * usable token or an exception.
 */
#include "ControlToken.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace pomra::server {

namespace {

constexpr size_t kMinTokenChars = 16;
constexpr size_t kMaxTokenChars = 256;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw ControlTokenError("control token file " + file.string() + ": " + what);
}

// Reads errno itself, so call it straight after the failing system call or restore errno first.
[[noreturn]] void failErrno(const std::filesystem::path& file, const std::string& what) {
  fail(file, what + ": " + std::strerror(errno));
}

// Emits the high four bits before the low four, so each byte becomes two characters: 0xaf gives
// "af", 0x05 gives "05".
std::string hex(const unsigned char* bytes, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Fills the whole range or throws. getrandom may deliver fewer bytes than asked or be interrupted
// by a signal, so the loop advances by what arrived and retries on EINTR.
void randomBytes(unsigned char* out, size_t count) {
  while (count > 0) {
    const ssize_t n = ::getrandom(out, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ControlTokenError(std::string("no random source for the control token: ") + std::strerror(errno));
    }
    out += n;
    count -= static_cast<size_t>(n);
  }
}

// The strings in the entry live in the local buffer, but the numeric id is returned by value and
// outlives it. A lookup error and an unknown name end in the same exception.
gid_t groupId(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || !found) throw ControlTokenError("control token group " + name + ": no such group");
  return found->gr_gid;
}

// Sole owner of a file descriptor, closed on every way out, exceptions included. Copying is
// deleted because two owners would close the same number twice. A negative number is accepted, so
// callers must test get() after construction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Who may read the file besides its owner decides whether the token in it is still a secret.
void checkOnlyOwnerCanUse(const std::filesystem::path& file, const struct stat& info, std::optional<gid_t> group) {
  if (!S_ISREG(info.st_mode)) fail(file, "not a regular file");
  if (info.st_uid != ::geteuid()) fail(file, "belongs to another user; remove it or name another file");
  const bool othersMay = (info.st_mode & S_IRWXO) != 0;
  const bool groupMay = (info.st_mode & (S_IRGRP | S_IWGRP | S_IXGRP)) != 0;
  // Group access passes only if a group was requested, the file belongs to it, and the group can
  // do no more than read. With the right group 0640 passes and 0660 fails; without a requested
  // group 0640 fails too.
  const bool groupAllowed = group && info.st_gid == *group && (info.st_mode & (S_IWGRP | S_IXGRP)) == 0;
  if (othersMay || (groupMay && !groupAllowed))
    fail(file, "other users can read or change it (mode " + [&] {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", info.st_mode & 07777);
      return std::string(octal);
    }() + "); make it readable by its owner only (chmod 600) or remove it");
}

// Opens an existing file and checks who may use it; nullptr when there is none.
std::unique_ptr<Descriptor> openExisting(const std::filesystem::path& file, std::optional<gid_t> group) {
  // O_NOFOLLOW makes a symbolic link at the final name fail with ELOOP. O_NONBLOCK keeps the open
  // from hanging on a FIFO with no writer, which the regular-file check then rejects.
  auto fd = std::make_unique<Descriptor>(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd->get() < 0) {
    if (errno == ENOENT) return nullptr;
    if (errno == ELOOP) fail(file, "is a symbolic link");
    failErrno(file, "cannot open");
  }
  struct stat info {};
  // Examines the open descriptor rather than the path, so the file checked is the very one that is
  // read later, even if the name is meanwhile pointed elsewhere.
  if (::fstat(fd->get(), &info) != 0) failErrno(file, "cannot examine");
  checkOnlyOwnerCanUse(file, info, group);
  return fd;
}

ControlToken readToken(const std::filesystem::path& file, const Descriptor& fd) {
  // Filling all 258 bytes counts as too long, so at most 257 get through: 256 token characters and
  // one newline.
  std::array<char, kMaxTokenChars + 2> buffer{};
  size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(file, "cannot read");
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used == buffer.size()) fail(file, "longer than a token (" + std::to_string(kMaxTokenChars) + " characters)");
  }
  std::string text(buffer.data(), used);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() < kMinTokenChars || text.size() > kMaxTokenChars)
    fail(file, "a token has " + std::to_string(kMinTokenChars) + " to " + std::to_string(kMaxTokenChars) +
                   " characters on one line");
  // Unsigned char matters here: bytes from 0x80 up would be negative in a signed char and be
  // caught by the wrong comparison. An inner newline is below 0x20, so a second line is refused
  // too.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) fail(file, "a token holds printable ASCII characters only, no blanks");
  return ControlToken(std::move(text));
}

// Writes beside the file, then renames over it, so that no reader ever sees a
// half-written token or one with wider permissions than asked for.
void writeFresh(const std::filesystem::path& file, const ControlToken& token, std::optional<gid_t> group) {
  // A bare name such as "control-token" has no parent path, so the current folder stands in.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) fail(file, "cannot create its folder: " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  unsigned char suffix[6];
  randomBytes(suffix, sizeof suffix);
  // Staying in the target's folder keeps the rename within one directory, where it can replace the
  // file atomically. Six random bytes add twelve hex digits to the name.
  const std::filesystem::path temporary = file.string() + ".new-" + hex(suffix, sizeof suffix);
  const mode_t mode = group ? 0640 : 0600;
  {
    // Starts at 0600 whatever the final mode, and O_EXCL refuses a name that already exists.
    const Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) failErrno(file, "cannot create " + temporary.filename().string());
    // Does not return: failErrno throws, and unwinding closes the descriptor. errno is saved
    // because unlink may overwrite the cause to be reported.
    auto abandon = [&](const std::string& what) {
      const int saved = errno;
      ::unlink(temporary.c_str());
      errno = saved;
      failErrno(file, what);
    };
    // The group changes before the mode widens to 0640; the other way round, the file's initial
    // group could briefly read it.
    if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0)
      abandon("cannot give it to the group (is this user a member?)");
    if (::fchmod(fd.get(), mode) != 0) abandon("cannot set its mode");
    const std::string line = token.value() + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) abandon("cannot write");
    // Flushes the contents before the rename, so that after a crash the final name does not lead
    // to an empty or partial file.
    if (::fsync(fd.get()) != 0) abandon("cannot write");
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    failErrno(file, "cannot replace");
  }
}

}  // namespace

ControlToken ControlToken::generate() {
  std::array<unsigned char, kRandomBytes> bytes{};
  randomBytes(bytes.data(), bytes.size());
  return ControlToken(hex(bytes.data(), bytes.size()));
}

ControlToken::ControlToken(std::string value) : value_(std::move(value)) {}

// Gathers the differences of all characters with OR instead of stopping at the first mismatch, so
// the time taken does not reveal how many leading characters were right.
bool ControlToken::matches(std::string_view presented) const {
  // The length is not secret (every generated token has the same); the contents are.
  if (presented.size() != value_.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < value_.size(); ++i)
    difference |= static_cast<unsigned char>(value_[i]) ^ static_cast<unsigned char>(presented[i]);
  return difference == 0;
}

std::filesystem::path defaultStateDirectory() {
  // A relative or empty XDG_STATE_HOME is ignored. "/srv/state" gives "/srv/state/pomra-server".
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    return std::filesystem::path(state) / "pomra-server";
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_dir points into the local buffer; assigning it to the path copies the text before the
    // buffer goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) throw ControlTokenError("no home folder to keep the server's files in; name a file with an option");
  return home / ".local" / "state" / "pomra-server";
}

std::filesystem::path defaultControlTokenFile() { return defaultStateDirectory() / "control-token"; }

PendingControlToken::PendingControlToken(ControlToken token, std::filesystem::path file, std::optional<gid_t> group,
                                         bool fresh)
    : token_(std::move(token)), file_(std::move(file)), group_(group), fresh_(fresh) {}

// Does nothing for a token read from the file, which keeps its contents and mode.
void PendingControlToken::save() const {
  if (fresh_) writeFresh(file_, token_, group_);
}

// Leaves the disk unchanged. An unknown group throws before the file is opened, and an existing
// file that fails its checks throws even if keepExisting is false. A new token is made when there
// is no file or it is not to be kept.
PendingControlToken prepareControlToken(const ControlTokenFileOptions& options) {
  const std::optional<gid_t> group = options.group ? std::optional<gid_t>(groupId(*options.group)) : std::nullopt;
  // An existing file is checked even when it is about to be replaced: a file
  // that others could read means the last token leaked, which its operator should know.
  if (const auto existing = openExisting(options.file, group); existing && options.keepExisting)
    return PendingControlToken(readToken(options.file, *existing), options.file, group, false);
  return PendingControlToken(ControlToken::generate(), options.file, group, true);
}

ControlToken setUpControlToken(const ControlTokenFileOptions& options) {
  const PendingControlToken pending = prepareControlToken(options);
  pending.save();
  return pending.token();
}

}  // namespace pomra::server
