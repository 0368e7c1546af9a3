/*
 * Runs the file helpers against real files in a temporary directory, so modes, owners, link counts
 * and file types come from the kernel. Most refusal checks set up an entry that breaks one
 * requirement and compare the problem() carried by UntrustedFileError. The creation and
 * replacement tests then look at what is left on disk: mode, content, file type and directory
 * entries.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace varnholt {
namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// may reuse file names freely.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, and the
    // real path can be copied only after the call.
    char pattern[] = "/tmp/varnholt-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes. The mode needs its own chmod because the stream creates files
    // under the umask.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Names come in the order readdir gives them, unsorted, so an exact comparison is dependable
  // only for a directory with at most one entry.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_;
};

// Turns a refusal into a value that can be compared. If the open succeeds, the failure is already
// recorded, so the kMissing returned after it only fills the return type and cannot make a test
// pass.
FileTrustProblem problem_of(const std::string& path, const TrustedFileRequirements& requirements) {
  try {
    open_trusted_file(path, requirements);
  } catch (const UntrustedFileError& error) {
    return error.problem();
  }
  ADD_FAILURE() << path << " was trusted";
  return FileTrustProblem::kMissing;
}

TEST_F(FilesTest, TrustedOpenChecksTheDescriptorNotTheName) {
  const std::string good = write("good", "content", 0600);
  TrustedFileRequirements exact;
  exact.owner = ::geteuid();
  exact.exact_mode = 0600;
  FileDescriptor fd = open_trusted_file(good, exact);
  EXPECT_EQ(read_descriptor(fd, good, 100), "content");

  const std::string link = dir_ + "/link";
  // The link points to the file that was just accepted, so the link itself is the only possible
  // reason for the refusal.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(problem_of(link, exact), FileTrustProblem::kSymbolicLink);
  EXPECT_EQ(problem_of(dir_ + "/absent", exact), FileTrustProblem::kMissing);
  EXPECT_EQ(problem_of(dir_, exact), FileTrustProblem::kWrongType);

  // A FIFO must be refused, not waited on for a writer that never comes.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(problem_of(fifo, exact), FileTrustProblem::kWrongType);

  EXPECT_EQ(problem_of(write("loose", "x", 0644), exact), FileTrustProblem::kWrongMode);
  TrustedFileRequirements other_owner;
  // Asking for a different uid gives an owner mismatch without needing the privilege to chown the
  // file.
  other_owner.owner = ::geteuid() + 1;
  EXPECT_EQ(problem_of(good, other_owner), FileTrustProblem::kWrongOwner);

  TrustedFileRequirements not_shared;
  not_shared.refuse_group_or_world_writable = true;
  // 0620 sets only the group write bit and 0602 only the write bit for others, so each bit is
  // tested alone. 0644 passes because shared reading is allowed.
  EXPECT_EQ(problem_of(write("group", "x", 0620), not_shared), FileTrustProblem::kWritableByOthers);
  EXPECT_EQ(problem_of(write("world", "x", 0602), not_shared), FileTrustProblem::kWritableByOthers);
  EXPECT_NO_THROW(open_trusted_file(write("shared-read", "x", 0644), not_shared));

  TrustedFileRequirements directory;
  directory.directory = true;
  EXPECT_NO_THROW(open_trusted_file(dir_, directory));
  EXPECT_EQ(problem_of(good, directory), FileTrustProblem::kWrongType);
}

TEST_F(FilesTest, TrustedReadsLimitLinksAndSize) {
  TrustedFileRequirements limited;
  limited.single_link = true;
  limited.max_size = 8;
  const std::string fits = write("fits", "12345678", 0600);
  // The size limit is inclusive: 8 bytes pass and 9 are refused. An empty file also counts as a
  // wrong size here.
  EXPECT_EQ(read_trusted_file(fits, limited).bytes, "12345678");
  EXPECT_EQ(problem_of(write("long", "123456789", 0600), limited), FileTrustProblem::kWrongSize);
  EXPECT_EQ(problem_of(write("empty", "", 0600), limited), FileTrustProblem::kWrongSize);
  // A second name raises the link count to 2, so the file that was read a moment ago is now
  // refused with its content unchanged.
  ASSERT_EQ(::link(fits.c_str(), (dir_ + "/second").c_str()), 0);
  EXPECT_EQ(problem_of(fits, limited), FileTrustProblem::kLinked);
}

TEST_F(FilesTest, DirectoryChainsRefuseLinksAndWritableAncestors) {
  const std::string inner = dir_ + "/a/b";
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  EXPECT_NO_THROW(require_trusted_directory_chain(inner, ::geteuid()));
  auto problem = [](const std::string& path) {
    try {
      require_trusted_directory_chain(path, ::geteuid());
    } catch (const UntrustedFileError& error) {
      return error.problem();
    }
    ADD_FAILURE() << path << " was trusted";
    return FileTrustProblem::kMissing;
  };
  ::chmod((dir_ + "/a").c_str(), 0775);
  // The last directory is still 0755; the refusal comes from its parent. Anyone who can write to
  // "a" could put another directory in the place of "b".
  EXPECT_EQ(problem(inner), FileTrustProblem::kWritableByOthers);
  ::chmod((dir_ + "/a").c_str(), 01777);
  // In a sticky directory only an entry's owner, the directory's owner or root may rename or
  // remove the entry. This case runs only as root, when "a" belongs to uid 0.
  if (::geteuid() == 0) {
    EXPECT_NO_THROW(require_trusted_directory_chain(inner, 0));
  }
  ::chmod((dir_ + "/a").c_str(), 0755);
  // "a" is back at 0755 by now, so the link is the only thing wrong with this path.
  ASSERT_EQ(::symlink(inner.c_str(), (dir_ + "/via").c_str()), 0);
  EXPECT_EQ(problem(dir_ + "/via"), FileTrustProblem::kSymbolicLink);
  EXPECT_EQ(problem(dir_ + "/absent"), FileTrustProblem::kMissing);
}

// The mode is the one asked for whatever the umask, and set on the
// descriptor: no other mode is ever visible under the name.
TEST_F(FilesTest, ExclusiveCreationIgnoresTheUmask) {
  // With umask 077, a plain open asking for 0644 would yield 0600, so the helper must set the mode
  // itself. The file names carry the umask in decimal: 022 gives "made-18".
  for (mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // The umask belongs to the whole process, so it is put back as soon as both files exist.
    const mode_t saved = ::umask(umask_value);
    const std::string path = dir_ + "/made-" + std::to_string(umask_value);
    FileDescriptor made = create_exclusive_file(path, 0644);
    FileDescriptor lock = open_or_create_lock_file(path + ".lock", 0600, ::geteuid());
    ::umask(saved);
    EXPECT_EQ(stat_descriptor(made, path).st_mode & 07777, 0644u);
    EXPECT_EQ(stat_descriptor(lock, path).st_mode & 07777, 0600u);
    // Exclusive creation fails on a name that exists, while a lock file is meant to be opened
    // again. An existing lock with the wrong mode is refused rather than corrected.
    EXPECT_THROW(create_exclusive_file(path, 0644), FileSystemError);
    EXPECT_NO_THROW(open_or_create_lock_file(path + ".lock", 0600, ::geteuid()));
  }
  const std::string loose = write("loose.lock", "", 0644);
  EXPECT_THROW(open_or_create_lock_file(loose, 0600, ::geteuid()), UntrustedFileError);
}

TEST_F(FilesTest, ReadDescriptorEnforcesItsLimit) {
  const std::string path = write("big", std::string(100, 'x'), 0600);
  FileDescriptor fd = open_trusted_file(path, {});
  // One byte over the limit raises an error; the content is not cut to 99 bytes.
  EXPECT_THROW(read_descriptor(fd, path, 99), ValueError);
}

TEST_F(FilesTest, AtomicReplaceWritesModeAndLeavesNoTemporaryFile) {
  const std::string path = dir_ + "/state.json";
  atomic_replace_file(path, "first", 0644);
  // The second call narrows 0644 to 0600, which shows that the mode comes from the argument and
  // not from the file being replaced.
  atomic_replace_file(path, "second", 0600);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicReplaceReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = write("victim", "untouched", 0600);
  const std::string path = dir_ + "/target";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  atomic_replace_file(path, "new", 0600);
  struct stat st;
  // lstat describes the name itself. stat would follow a surviving link to the victim and report a
  // regular file either way.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "untouched");
}

TEST_F(FilesTest, AtomicReplaceIntoAMissingDirectoryFailsWithTheOsError) {
  EXPECT_THROW(atomic_replace_file(dir_ + "/missing/file", "x", 0600), FileSystemError);
}

}  // namespace
}  // namespace varnholt
