// The capture file: records as written and read back, what a damaged or cut file reads as, and
// the driver calls a capture records.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "FakeDrivers.h"
#include "usb/Capture.h"
#include "usb/Drivers.h"

namespace {

using vxtest::FakeFtdi;
using vxtest::FakeVendor;
using vx::CaptureCall;
using vx::CaptureDriver;
using vx::CaptureLine;
using vx::CaptureRecord;
using vx::CaptureResult;
using Kind = CaptureLine::Kind;

// Binary mode keeps the bytes as stored, with no line-end translation. A file that cannot be
// opened gives an empty string here, so the failure shows later as a wrong count of records or
// lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Headers are accepted and dropped, so an index into the result counts records only. Any other
// kind of line fails the test but does not stop the loop. EXPECT is used because ASSERT cannot
// stand in a function that returns a value.
std::vector<CaptureRecord> RecordsOf(const std::string& content) {
  std::vector<CaptureRecord> records;
  for (const CaptureLine& line : vx::ReadCapture(content)) {
    EXPECT_TRUE(line.kind == Kind::Record || line.kind == Kind::Header)
        << "line " << line.lineNumber << ": " << line.why << ": " << line.text;
    if (line.kind == Kind::Record) records.push_back(line.record);
  }
  return records;
}

TEST(CaptureFormat, EveryKindOfRecordReadsBackAsWritten) {
  // The rows take the fields to their edges: the largest 32-bit number, a negative adapter, no
  // bytes at all, and bytes equal to the line ends, the space and the star that the text form
  // itself uses.
  const CaptureRecord records[] = {
      {0, 0, CaptureDriver::Ftdi, 0, CaptureCall::List, CaptureResult::Ok, {'2', '0', '0', '1'}},
      {12, 0, CaptureDriver::Vendor, 0, CaptureCall::List, CaptureResult::Incomplete, {}},
      {15, 3, CaptureDriver::Vendor, 1001, CaptureCall::Open, CaptureResult::Fail, {}},
      {20, 0, CaptureDriver::Ftdi, 2001, CaptureCall::Latency, CaptureResult::NoCall, {2}},
      {4294967295u, 7, CaptureDriver::Ftdi, -5, CaptureCall::Write, CaptureResult::Ok,
       {0x00, 0xff, 0x0d, 0x0a, ' ', '*'}},
      {31, 1000, CaptureDriver::Vendor, 1001, CaptureCall::Read, CaptureResult::Timeout, {}},
      {40, 0, CaptureDriver::Vendor, 1001, CaptureCall::Close, CaptureResult::Ok, {}},
  };
  for (const CaptureRecord& r : records) {
    const std::string line = vx::FormatRecord(r);
    ASSERT_EQ(line.back(), '\n');
    // The first newline must also be the last character. The row holding 0x0a proves that a data
    // byte cannot split a record, since it is written as the hex digits 0a.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;
    // The reader takes a line without its newline, so it is cut off here.
    const CaptureLine back = vx::ReadCaptureLine(line.substr(0, line.size() - 1), 1);
    EXPECT_EQ(back.kind, Kind::Record) << line << back.why;
    EXPECT_EQ(back.record, r) << line;
  }
  // Adapter 0 is written as "-", and the bytes '2', '0', '0' as 323030. The 25 characters stop
  // before the fourth byte and the check.
  EXPECT_EQ(vx::FormatRecord(records[0]).substr(0, 25), "0 0 ftdi - list ok 323030");
}

// A capture as version 1 of the format writes it, fixed here byte for byte (its checks worked
// out apart from the program): it reads as these records, and they are written as these lines.
// A change of the format on both the writing and the reading side still fails here.
TEST(CaptureFormat, AKnownGoodCaptureReadsAndIsWrittenByteForByte) {
  const std::string header = "vxorial-capture 1 2027-01-04T09:59:43Z vxorial-cli 2.08\n";
  // After two numbers come driver, adapter, call, result, the bytes in hex and the check behind a
  // star; "-" stands for adapter 0 and for no bytes. The hex 313030314030 is "1001@0".
  const std::string lines[] = {
      "0 0 ftdi - list ok - *603389b3\n",
      "1 0 vx - list ok 313030314030 *de52fb31\n",
      "10896 0 vx 1001 write ok 424c455f5354525f53454e443a09000000000000fe00bc00 *c72d1a97\n",
  };
  const CaptureRecord records[] = {
      {0, 0, CaptureDriver::Ftdi, 0, CaptureCall::List, CaptureResult::Ok, {}},
      {1, 0, CaptureDriver::Vendor, 0, CaptureCall::List, CaptureResult::Ok,
       {'1', '0', '0', '1', '@', '0'}},
      {10896, 0, CaptureDriver::Vendor, 1001, CaptureCall::Write, CaptureResult::Ok,
       {'B', 'L', 'E', '_', 'S', 'T', 'R', '_', 'S', 'E', 'N', 'D', ':', 0x09, 0, 0, 0, 0, 0, 0,
        0xfe, 0x00, 0xbc, 0x00}},
  };
  EXPECT_EQ(vx::Crc32("123456789"), 0xcbf43926u);  // CRC-32's published check value
  EXPECT_EQ(vx::FormatHeader("2027-01-04T09:59:43Z", "vxorial-cli", "2.08"), header);
  for (size_t i = 0; i < std::size(records); ++i) EXPECT_EQ(vx::FormatRecord(records[i]), lines[i]);

  const std::vector<CaptureLine> read = vx::ReadCapture(header + lines[0] + lines[1] + lines[2]);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].kind, Kind::Header);
  EXPECT_EQ(read[0].version, 1);
  EXPECT_EQ(read[0].start, "2027-01-04T09:59:43Z");
  EXPECT_EQ(read[0].program, "vxorial-cli");
  EXPECT_EQ(read[0].programVersion, "2.08");
  for (size_t i = 0; i < std::size(records); ++i) {
    EXPECT_EQ(read[i + 1].kind, Kind::Record) << read[i + 1].why;
    EXPECT_EQ(read[i + 1].lineNumber, i + 2);
    EXPECT_EQ(read[i + 1].record, records[i]) << lines[i];
  }
}

TEST(CaptureFormat, DamageIsNamedLineByLineAndTheRestStillReads) {
  const CaptureRecord write{5, 1, CaptureDriver::Vendor, 1001, CaptureCall::Write,
                            CaptureResult::Ok, {'B', 'L', 'E'}};
  const CaptureRecord read{9, 2, CaptureDriver::Vendor, 1001, CaptureCall::Read,
                           CaptureResult::Ok, {'O', 'K'}};
  std::string good = vx::FormatRecord(write);
  std::string flipped = good;
  // Offset 2 is the first digit of 4c, which becomes 5c. The line keeps its form and only its
  // check no longer fits, so it must read as BadCheck and not as Broken.
  flipped[good.find("424c45") + 2] = '5';  // one hex digit of the bytes changed
  const std::string header = vx::FormatHeader("2027-01-04T08:00:00Z", "vxorial", "2.08");
  // The last piece is "5 1 vx 1001 wr" with no newline, as when writing stops in the middle of a
  // record. A good record follows the damaged lines to show that reading goes on after them.
  const std::string content = header + good + "\x01\xfe garbage\n" + flipped +
                              "vxorial-capture 9 2030-01-01T00:00:00Z vxorial 9.0\n" +
                              vx::FormatRecord(read) + good.substr(0, 14);
  const std::vector<CaptureLine> lines = vx::ReadCapture(content);
  // Cut is kept for an unfinished last line. Garbage and a header of an unknown format version,
  // each ended by a newline, are Broken.
  const Kind expected[] = {Kind::Header, Kind::Record, Kind::Broken, Kind::BadCheck,
                           Kind::Broken, Kind::Record, Kind::Cut};
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, expected[i]) << "line " << i + 1 << ": " << lines[i].text;
    EXPECT_EQ(lines[i].lineNumber, i + 1);
  }
  EXPECT_EQ(lines[0].version, 1);
  EXPECT_EQ(lines[0].program, "vxorial");
  EXPECT_EQ(lines[1].record, write);
  EXPECT_EQ(lines[5].record, read);
  EXPECT_NE(lines[4].why.find("format 9"), std::string::npos) << lines[4].why;
  EXPECT_EQ(lines[6].text, good.substr(0, 14));
}

TEST(CaptureFormat, AnyLineReadsWithoutFault) {
  // Truncations of a record at every length and single bytes of every value: each is a line of
  // some kind, never a crash (the fuzz target goes further).
  const std::string line = vx::FormatRecord({7, 0, CaptureDriver::Ftdi, 2001, CaptureCall::Read,
                                             CaptureResult::Ok, {1, 2, 3, 4}});
  for (size_t n = 0; n < line.size(); ++n) {
    const CaptureLine cut = vx::ReadCaptureLine(std::string_view(line).substr(0, n), 1);
    // At n = size - 1 only the newline is missing, which is a complete record for this reader, so
    // that length is left out of the check.
    if (n + 1 < line.size()) {
      EXPECT_NE(cut.kind, Kind::Record) << n;
    }
  }
  for (int c = 0; c < 256; ++c) {
    std::string damaged = line.substr(0, line.size() - 1);
    damaged[damaged.size() / 2] = static_cast<char>(c);
    const CaptureLine read = vx::ReadCaptureLine(damaged, 1);
    // One of the 256 values is the character already there, and that line is still a good record.
    if (damaged != line.substr(0, line.size() - 1)) {
      EXPECT_NE(read.kind, Kind::Record) << c;
    }
  }
}

class CaptureWriterTest : public vxtest::DriversTest {
 protected:
  std::string Path() const { return dir.filePath("session.vxcap").toStdString(); }
  QTemporaryDir dir;
};

TEST_F(CaptureWriterTest, TheDriverCallsOfASessionAreRecordedAsMade) {
  LoadBoth();
  FakeFtdi().AddFtdiDevice("2001", "Polarbeam");
  FakeFtdi().AddFtdiDevice("77", "Another device");
  FakeVendor().AddVendorDevice(3, "1001");
  ASSERT_EQ(drivers.Capture().Start(Path(), "vxorial", "2.08"), "");
  std::vector<TDevEntry*> found;
  ASSERT_TRUE(drivers.ListFtdiAdapters(found, {}));
  ASSERT_TRUE(drivers.ListVendorAdapters(found, {}));
  ASSERT_EQ(found.size(), 2u);
  // Both listings append to the same vector and FTDI ran first, so the vendor adapter is the
  // second entry.
  TDevEntry& vendor = *found[1];
  clock.Sleep(5);
  ASSERT_TRUE(drivers.OpenAdapter(vendor));
  EXPECT_TRUE(drivers.OpenAdapter(vendor)) << "already open: not a call of the driver's";
  const std::string command = "FL_READ_VERSION$";
  ASSERT_TRUE(drivers.WriteAdapter(vendor, reinterpret_cast<const uint8_t*>(command.data()),
                                   static_cast<uint32_t>(command.size())));
  // The answer comes only after two empty driver reads, so the recorded duration is above zero.
  FakeVendor().Arrive({'V', 'X', '\r', '\n'}, 2);
  uint8_t buf[64];
  ASSERT_EQ(drivers.ReadAdapter(vendor, buf, 1000, sizeof buf), 4u);
  // Nothing more is queued, so this read runs out. The driver is read in 30 ms slices and 100 ms
  // ends after the fourth, at 120, hence "at least 100" below.
  EXPECT_EQ(drivers.ReadAdapter(vendor, buf, 100, sizeof buf), 0u);
  drivers.CloseAdapter(vendor);
  drivers.Capture().Stop();
  // Nothing after the stop.
  ASSERT_TRUE(drivers.OpenAdapter(vendor));
  drivers.CloseAdapter(vendor);
  // The listings hand over entries that the test must delete.
  for (TDevEntry* e : found) delete e;

  const std::vector<CaptureRecord> records = RecordsOf(ReadFile(Path()));
  // Two lists, one open, one write, two reads and one close. The repeated open and the calls after
  // Stop add nothing.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].call, CaptureCall::List);
  EXPECT_EQ(records[0].driver, CaptureDriver::Ftdi);
  EXPECT_EQ(std::string(records[0].bytes.begin(), records[0].bytes.end()), "2001");
  // A vendor adapter is listed as its serial, "@" and its driver index, here 3.
  EXPECT_EQ(std::string(records[1].bytes.begin(), records[1].bytes.end()), "1001@3");
  EXPECT_EQ(records[2].call, CaptureCall::Open);
  EXPECT_EQ(records[2].adapter, 1001);
  EXPECT_GE(records[2].ms, 5u);
  EXPECT_EQ(records[3].call, CaptureCall::Write);
  EXPECT_EQ(std::string(records[3].bytes.begin(), records[3].bytes.end()), command);
  EXPECT_EQ(records[4].call, CaptureCall::Read);
  EXPECT_EQ(records[4].result, CaptureResult::Ok);
  EXPECT_EQ(records[4].bytes, (std::vector<uint8_t>{'V', 'X', '\r', '\n'}));
  EXPECT_GT(records[4].took, 0u) << "the read waited for its answer";
  EXPECT_EQ(records[5].result, CaptureResult::Timeout);
  EXPECT_GE(records[5].took, 100u);
  EXPECT_EQ(records[6].call, CaptureCall::Close);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_GE(records[i].ms, records[i - 1].ms) << i;
}

TEST_F(CaptureWriterTest, ACaptureStartedAgainAppendsAfterACutRecord) {
  LoadBoth();
  FakeVendor().AddVendorDevice(0, "1001");
  {
    // The inner scope closes this stream before the capture opens the same file.
    std::ofstream old(Path(), std::ios::binary);
    old << vx::FormatHeader("2027-01-01T00:00:00Z", "vxorial", "2.08") << "12 0 vx 1001 wri";
  }
  ASSERT_EQ(drivers.Capture().Start(Path(), "vxorial-cli", "2.08"), "");
  std::vector<TDevEntry*> found;
  drivers.ListVendorAdapters(found, {});
  drivers.Capture().Stop();
  for (TDevEntry* e : found) delete e;
  const std::vector<CaptureLine> lines = vx::ReadCapture(ReadFile(Path()));
  // The old header, the cut record, the new header and one list record. Four lines are possible
  // only if a newline is put after the cut record first; otherwise the new header would be joined
  // to it and lost.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, Kind::Header);
  // The same kind of fragment reads as Cut at the end of a file, but here a newline and more lines
  // follow it.
  EXPECT_EQ(lines[1].kind, Kind::Broken) << "the cut record stays what it was";
  EXPECT_EQ(lines[2].kind, Kind::Header);
  EXPECT_EQ(lines[2].program, "vxorial-cli");
  EXPECT_EQ(lines[3].kind, Kind::Record);
}

TEST_F(CaptureWriterTest, AFileThatCannotBeOpenedSaysWhy) {
  // Start returns an empty string on success and the reason otherwise. The folders in this path do
  // not exist in the fresh temporary directory, so the open must fail.
  EXPECT_NE(drivers.Capture().Start(dir.filePath("no/such/folder/x").toStdString(), "vxorial",
                                    "2.08"),
            "");
  EXPECT_FALSE(drivers.Capture().Active());
}

}  // namespace
