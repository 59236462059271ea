/*
 * Runs the sniffer over one sample per row and compares the content type it picks, from markup and
 * binary signatures to the fallback between plain text and raw bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/assets/content_sniff.hpp"

namespace quorvel {
namespace {

TEST(SniffContentType, Signatures) {
  // Samples with a zero byte give their length, since a bare literal would end there. The video
  // literal is split because "f" is a hex digit and would join the \x18 escape; that 0x18 is 24,
  // the sample's full size. In the last row the zero sits at index 600, past the part examined.
  const struct {
    std::string data;
    std::string_view type;
  } cases[] = {
      {"<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {" \n\t<HTML>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<p" must end the tag
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0isommp42", 24), "video/mp4"},
      {"wOF2abcd", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"{\"version\":3}\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9\r\n\f", "text/plain; charset=utf-8"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"\x1C" "x", "application/octet-stream"},
      {std::string(600, 'a') + '\0', "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace quorvel
