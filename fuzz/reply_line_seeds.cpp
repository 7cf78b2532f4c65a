// Seeds: status replies in the shapes the downloader core's "stat" and its
// unsolicited lines take.
#include <string>

#include "fuzz/support/seed_writer.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  // A full stat reply, one "[Interactive] Name=value" line per field, each ended by LF, mixing
  // fractional and integer values.
  const std::string stat =
      "[Interactive] UserId=0\n[Interactive] P2PState=14\n[Interactive] Percentage=42.500000\n"
      "[Interactive] PercentageDownloaded=40.000000\n[Interactive] CurUpdatePercentage=3.0\n"
      "[Interactive] IncompleteByte=1048576\n[Interactive] UploadBandWidth=0.000000\n"
      "[Interactive] DownloadBandWidth=812.250000\n[Interactive] ConnectNum=3\n";
  // Every seed puts a single byte ahead of the reply text.
  kestra::fuzz::WriteSeed(dir, "stat", std::string(1, '\x40') + stat);
  // IncompleteByte is one below TotalByte.
  kestra::fuzz::WriteSeed(dir, "error", std::string(1, '\x01') +
      "[Interactive] Error=WriteFile\n[Interactive] ErrorCode=112\n[Interactive] ErrorFile=data\\a.dat\n"
      "[Interactive] IncompleteByte=99999999\n[Interactive] TotalByte=100000000\n");
  kestra::fuzz::WriteSeed(dir, "file_name", std::string(1, '\0') +
      "[Interactive] FileName=:\n[Interactive] FileName=setup.exe\n[Interactive] VerifyPercentage=0.5\n");
  // 1048576 is 2^20, 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, and
  // -1 is negative, so the same field comes in range, overflowing and signed.
  kestra::fuzz::WriteSeed(dir, "written_prefix", std::string(1, '\0') +
      "[Interactive] WrittenPrefixByte=1048576\n[Interactive] WrittenPrefixByte=18446744073709551616\n"
      "[Interactive] WrittenPrefixByte=-1\n");
  return 0;
}
