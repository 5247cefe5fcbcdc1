// Placeholder until the logger lands.
#include "backend/internal/logger/logger.h"

#include <unistd.h>

namespace scribbet::logger {

struct Logger::State {
  int fd;
};

Logger::Logger(int fd) : state_(std::make_unique<State>(State{fd})) {}
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view text) {
  if (!Enabled(level)) return;
  std::string line(text);
  line.push_back('\n');
  (void)!::write(state_->fd, line.data(), line.size());
}

void Logger::Logf(Level level, std::string_view format, std::initializer_list<Arg>) {
  Log(level, format);
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(1); }

}  // namespace scribbet::logger
