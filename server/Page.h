// The page the production manager opens: every registered device in an HTML table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/Store.h"

namespace vx::server {

// A whole HTML document (UTF-8); every value from the database is escaped.
std::string DevicePage(const std::vector<DeviceRow>& devices, int64_t deviceCount);

}  // namespace vx::server
