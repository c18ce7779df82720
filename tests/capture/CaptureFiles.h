// A capture file's whole content, as the decoder and the replay take it.
#pragma once

#include <QString>
#include <fstream>
#include <sstream>
#include <string>

namespace vxtest {

inline std::string ReadWhole(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vxtest
