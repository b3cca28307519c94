// The bare limit of bench_shell_startup: a program that starts and writes one file atomically
// (a temp file, then a rename), then waits to be stopped, as corvane does with its tray.json.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string target = std::string(argv[1]) + "/tray.json";
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const char body[] = R"({"id":"main","visible":true})";
  if (::write(fd, body, sizeof body - 1) < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) return 1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return 1;
  ::pause();
  return 0;
}
