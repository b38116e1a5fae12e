#include "bench/parsers/inputs.h"

#include <cstdio>

namespace quilvane::bench {

const std::vector<std::string> &BenchUrls() {
  static const std::vector<std::string> Urls = {
      "http://boot.example.test/images/x64/netboot.efi",
      "http://192.0.2.17:8080/pxe/initrd.img",
      "https://mirror.example.org/debian/dists/stable/main/installer-amd64/current/images/"
      "netboot/debian-installer/amd64/linux",
      "https://deploy:s3cr%40t@files.example.com:8443/path%20with%20spaces/disk.img?rev=42&arch="
      "x86_64#part2",
      "http://[2001:db8:0:1::5]:8080/efi/boot/bootx64.efi?mac=52-54-00-12-34-56",
      "https://[fe80::1]/config/ipxe.cfg",
      "http://provisioning.internal.example.net/v1/nodes/3f2a9c/boot?stage=kernel&console=ttyS0",
      "https://a.example/",
  };
  return Urls;
}

size_t TotalLength(const std::vector<std::string> &Texts) {
  size_t Total = 0;
  for (const std::string &T : Texts) Total += T.size();
  return Total;
}

std::string ChunkedBody(size_t Payload, size_t ChunkSize) {
  std::string Body;
  Body.reserve(Payload + Payload / ChunkSize * 12 + 16);
  size_t Left = Payload;
  char Line[32];
  unsigned char Fill = 'a';
  while (Left > 0) {
    size_t N = Left < ChunkSize ? Left : ChunkSize;
    std::snprintf(Line, sizeof Line, "%zx\r\n", N);
    Body += Line;
    Body.append(N, static_cast<char>(Fill));
    Body += "\r\n";
    Fill = Fill == 'z' ? 'a' : Fill + 1;
    Left -= N;
  }
  Body += "0\r\n\r\n";
  return Body;
}

std::string PlainBody(size_t Payload) { return std::string(Payload, 'q'); }

const std::string &ResponseHeaderSection() {
  static const std::string Section =
      "Server: nginx/1.22.1\r\n"
      "Date: Tue, 04 Jun 2024 10:15:42 GMT\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: 1073741824\r\n"
      "Last-Modified: Mon, 03 Jun 2024 08:00:00 GMT\r\n"
      "Connection: keep-alive\r\n"
      "Keep-Alive: timeout=5, max=1000\r\n"
      "ETag: \"665d7880-40000000\"\r\n"
      "Accept-Ranges: bytes\r\n"
      "Cache-Control: public, max-age=3600\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Vary: Accept-Encoding\r\n"
      "\r\n";
  return Section;
}

}  // namespace quilvane::bench
