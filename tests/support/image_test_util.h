// Shared pieces of the image runtime tests: a PNG reader (libpng), a stub image helper made
// of a shell script, and a small file reader.
#pragma once

#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/container_fixtures.h"

namespace talmyr::imagetest {

struct DecodedPNG {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgba;  // row-major, 4 bytes a pixel

  const unsigned char* pixel(unsigned x, unsigned y) const {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

// Decodes a PNG file as 8-bit RGBA; nullopt when it is not a readable PNG.
inline std::optional<DecodedPNG> readPNG(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPNG out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The lines of a file (the stub's argument log holds one argument a line).
inline std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A shell script standing in for the image helper. Each run records its arguments (one a
// line) in "<script>.args" and its environment in "<script>.env", sets $OUT to the value
// after "--output", and then runs the body.
class StubHelper {
 public:
  StubHelper(const testsupport::ScratchDir& dir, const std::string& name, const std::string& body)
      : path_(dir.file(name)) {
    dir.write(name,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" +
                  path_ +
                  ".args'\n"
                  "env > '" +
                  path_ +
                  ".env'\n"
                  "OUT=''; prev=''\n"
                  "for a in \"$@\"; do if [ \"$prev\" = --output ]; then OUT=\"$a\"; fi; prev=\"$a\"; done\n" +
                  body + "\n",
              0755);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> args() const { return lines(path_ + ".args"); }
  std::string env() const { return slurp(path_ + ".env"); }
  bool ran() const { return exists(path_ + ".args"); }

 private:
  std::string path_;
};

}  // namespace talmyr::imagetest
