#pragma once
// Shared pieces of the plug-in context tests: a HOME of their own for the log, and
// scratch folders that go at the end of the test.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hosttest {

// Sets HOME to a new folder for the whole binary and removes it at exit.
struct TestHome {
  TestHome() {
    char dir[] = "/tmp/fmr_host_home_XXXXXX";
    if (mkdtemp(dir)) {
      path = dir;
      setenv("HOME", dir, 1);
    }
  }
  ~TestHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string log() const {
    std::ifstream in(path + "/.fumora2d.log");
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string path;
};

// A scratch folder of the test ("user" folders), removed with its contents.
class ScratchDir {
public:
  ScratchDir() {
    char dir[] = "/tmp/fmr_host_user_XXXXXX";
    if (mkdtemp(dir)) path_ = dir;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Names like /tmp/fmr_N are reused as soon as they are free, also by test processes
// running beside this one: a directory is recognised by a frame file with content
// of this process's own, not by its name.
inline std::string plantFrame(const std::string& directory) {
  static int counter = 0;
  const std::string token = "planted by " + std::to_string(::getpid()) + "#" + std::to_string(++counter);
  std::ofstream(directory + "/fmr_sim_cache_0000000000.bcf") << token;
  return token;
}

inline bool hasPlant(const std::string& directory, const std::string& token) {
  std::ifstream in(directory + "/fmr_sim_cache_0000000000.bcf");
  std::string content;
  std::getline(in, content);
  return in.is_open() && content == token;
}

}  // namespace hosttest
