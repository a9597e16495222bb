// Writes a synthetic EVE file for the throughput benchmark:
//   eve_bench_gen <path> [megabytes, default 220]
// Prints the number of records and of alerts it wrote.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/eve_bench_records.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path> [megabytes]\n", argv[0]);
    return 2;
  }
  const unsigned long long target = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 220) << 20;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  agent::bench::EveRecordGenerator gen;
  std::string chunk;
  unsigned long long written = 0, records = 0;
  while (written < target) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      gen.Append(chunk);
      ++records;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      std::perror(argv[1]);
      return 1;
    }
    written += chunk.size();
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%llu bytes, %llu records, %llu alerts\n", written, records,
              static_cast<unsigned long long>(gen.Alerts()));
  return 0;
}
