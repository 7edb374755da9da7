#include "internal/base/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace pel::base {
namespace {

std::mutex logMu;  // guards current
std::shared_ptr<spdlog::logger> current;

}  // namespace

std::shared_ptr<spdlog::logger> Logger() {
  std::lock_guard lock(logMu);
  if (!current) {
    current = std::make_shared<spdlog::logger>("pellistan", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    current->set_pattern("%Y/%m/%d %H:%M:%S %v");
  }
  return current;
}

Status SetLogFile(const std::string& path) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto logger = std::make_shared<spdlog::logger>("pellistan", sink);
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger->flush_on(spdlog::level::info);
    std::lock_guard lock(logMu);
    current = logger;
  } catch (const spdlog::spdlog_ex& e) {
    return Fail("open log " + path + ": " + e.what());
  }
  return Ok();
}

}  // namespace pel::base
