// Writes a firmware image file in the program's layout from a small recipe, so the build needs
// no binary blobs: the stand-in of the built-in eraser ("FRMW") and test images.
//
//   vx_make_image --eraser OUT
//       the eraser stand-in: 5478 bytes, version "ZARO-2.0;", build date "21.03.2018 13:29:09",
//       5440 image bytes of kind 'E'
//   vx_make_image OUT KIND VERSION DATE SIZE
//       KIND is E (eraser) or F (firmware); SIZE the number of image bytes (at least 32)
//
// File: u32 file length with bit 31 set, u16 0, u16 V, the version text, u16 D, the date text,
// then the image. Image bytes (all offsets within the image):
//   0..7    "VXSIMAPP"              marks an image made by this recipe
//   8       KIND                    'E': the tag comes back erased, in its bootloader;
//                                   'F': the tag boots and reports VERSION
//   9       n = length of VERSION   (at most 22)
//   10..    VERSION, then 0xFF up to offset 32
//   32..    byte i = (i * 7) ^ (i >> 8) ^ 0xA5
// The virtual bootloader reads the first 32 bytes to know what it was given to boot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMarkerSize = 32;
constexpr size_t kMaxMarkerVersion = kMarkerSize - 10;

void PutLe(std::vector<uint8_t>& to, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> ImageBytes(char kind, const std::string& version, size_t size) {
  std::vector<uint8_t> image(size);
  for (size_t i = kMarkerSize; i < size; ++i)
    image[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8) ^ 0xA5);
  std::memcpy(image.data(), "VXSIMAPP", 8);
  image[8] = static_cast<uint8_t>(kind);
  image[9] = static_cast<uint8_t>(version.size());
  std::memcpy(image.data() + 10, version.data(), version.size());
  for (size_t i = 10 + version.size(); i < kMarkerSize; ++i) image[i] = 0xFF;
  return image;
}

std::vector<uint8_t> FileBytes(const std::string& version, const std::string& date,
                               const std::vector<uint8_t>& image) {
  const size_t length = 10 + version.size() + date.size() + image.size();
  std::vector<uint8_t> file;
  PutLe(file, static_cast<uint32_t>(length) | 0x80000000u, 4);
  PutLe(file, 0, 2);
  PutLe(file, static_cast<uint32_t>(version.size()), 2);
  file.insert(file.end(), version.begin(), version.end());
  PutLe(file, static_cast<uint32_t>(date.size()), 2);
  file.insert(file.end(), date.begin(), date.end());
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vx_make_image --eraser OUT\n"
               "       vx_make_image OUT KIND(E|F) VERSION DATE SIZE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, version, date;
  char kind = 0;
  size_t size = 0;
  if (argc == 3 && std::strcmp(argv[1], "--eraser") == 0) {
    out = argv[2];
    kind = 'E';
    version = "ZARO-2.0;";
    date = "21.03.2018 13:29:09";
    size = 5440;
  } else if (argc == 6 && std::strlen(argv[2]) == 1) {
    out = argv[1];
    kind = argv[2][0];
    version = argv[3];
    date = argv[4];
    size = std::strtoul(argv[5], nullptr, 10);
  } else {
    return Usage();
  }
  if (kind != 'E' && kind != 'F') return Usage();
  if (size < kMarkerSize || version.size() > kMaxMarkerVersion || date.size() > 49) {
    std::fprintf(stderr, "vx_make_image: size below %zu or texts too long\n", kMarkerSize);
    return 2;
  }
  const std::vector<uint8_t> file = FileBytes(version, date, ImageBytes(kind, version, size));
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    std::perror(out.c_str());
    return 1;
  }
  const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (std::fclose(f) != 0 || !written) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
