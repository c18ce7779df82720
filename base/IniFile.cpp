#include "IniFile.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace vx {

namespace {

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n" or "" for a last line without one
};

std::vector<Line> SplitLines(const std::string& data) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back({data.substr(pos), ""});
      break;
    }
    const bool cr = nl > pos && data[nl - 1] == '\r';
    lines.push_back({data.substr(pos, nl - pos - (cr ? 1 : 0)), cr ? "\r\n" : "\n"});
    pos = nl + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Section name of a "[name]" line, or nullopt-like false.
bool SectionOf(const std::string& line, std::string_view& name) {
  std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line; comment lines have none.
bool KeyValueOf(const std::string& line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

bool ReadAll(const std::string& path, std::string& out) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = f.readAll();
  out.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback) {
  std::string data;
  if (!ReadAll(path, data)) return fallback;
  bool inSection = false;
  for (const Line& l : SplitLines(data)) {
    std::string_view name, k, v;
    if (SectionOf(l.text, name)) {
      inSection = SameName(name, section);
    } else if (inSection && KeyValueOf(l.text, k, v) && SameName(k, key)) {
      // Windows drops one pair of matching quotes around a value.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return fallback;
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  std::string data;
  ReadAll(path, data);
  std::vector<Line> lines = SplitLines(data);
  std::string eol = "\r\n";
  for (const Line& l : lines)
    if (!l.end.empty()) {
      eol = l.end;
      break;
    }

  const std::string entry = key + "=" + value;
  bool done = false;
  int sectionStart = -1;
  int lastInSection = -1;  // last non-blank line of the matching section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view name, k, v;
    if (SectionOf(lines[i].text, name)) {
      if (sectionStart >= 0) break;  // left our section without finding the key
      if (SameName(name, section)) {
        sectionStart = static_cast<int>(i);
        lastInSection = static_cast<int>(i);
      }
    } else if (sectionStart >= 0) {
      if (KeyValueOf(lines[i].text, k, v) && SameName(k, key)) {
        lines[i].text = entry;
        done = true;
      } else if (!Trim(lines[i].text).empty()) {
        lastInSection = static_cast<int>(i);
      }
    }
  }
  if (!done) {
    if (sectionStart < 0) {
      if (!lines.empty() && lines.back().end.empty()) lines.back().end = eol;
      lines.push_back({"[" + section + "]", eol});
      lines.push_back({entry, eol});
    } else {
      Line& prev = lines[static_cast<size_t>(lastInSection)];
      if (prev.end.empty()) prev.end = eol;
      lines.insert(lines.begin() + lastInSection + 1, Line{entry, eol});
    }
  }

  std::string out;
  for (const Line& l : lines) out += l.text + l.end;
  // Unbuffered, so that a write cut short (a full disk, a file size limit) is seen here: a
  // buffered write reports every byte taken, and the short flush at commit passes unnoticed,
  // so the cut file would replace the old one.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  if (file.write(out.data(), static_cast<qint64>(out.size())) != static_cast<qint64>(out.size()))
    return false;
  return file.commit();
}

}  // namespace vx
