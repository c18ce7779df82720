// Times as the database keeps them: UTC texts "YYYY-MM-DD HH:MM:SS.SSS", which sort as they
// follow each other.
#pragma once

#include <chrono>
#include <string>

namespace vx::server {

std::string UtcText(std::chrono::system_clock::time_point t);

}  // namespace vx::server
