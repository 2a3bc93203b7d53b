#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/scan_record.h"

namespace {

const CpuModel zen5 = {"AuthenticAMD", 26, 2};
const CpuModel zen3 = {"AuthenticAMD", 25, 1};

// Whether readRecord could read the record in file and what it said on standard error, and then
// what compareWithRecord printed.
struct Comparison {
    bool read;
    std::string errors;
    std::string printed;
};

Comparison compareFile(const std::string &file, const CpuModel &cpu, const std::string &scanForm,
                       const std::map<std::string, MeasuredCase> &run) {
    std::vector<RecordedCpu> record;
    testing::internal::CaptureStderr();
    Comparison comparison = {readRecord(file, record), testing::internal::GetCapturedStderr(), ""};
    if (!comparison.read) {
        return comparison;
    }
    FILE *out = std::tmpfile();
    compareWithRecord(out, file, record, cpu, scanForm, run);
    std::rewind(out);
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
        comparison.printed += static_cast<char>(c);
    }
    std::fclose(out);
    return comparison;
}

Comparison compareText(const std::string &recordText, const CpuModel &cpu, const std::string &scanForm,
                       const std::map<std::string, MeasuredCase> &run) {
    const std::string file = testing::TempDir() + "scan_record_test.txt";
    std::ofstream(file) << recordText;
    return compareFile(file, cpu, scanForm, run);
}

const char *const record = R"(# Two runs of one CPU, in both units, and a second CPU.
cpu AuthenticAMD 26 2 a Zen 5
memchr 30 GB/s
run one
avx512/sparse BM_findPattern/1 speed 1.25
avx512/sparse BM_findAnchors time 0.90-1.00
run two
avx512/sparse BM_findPattern/1 speed 1.00
avx512/sparse BM_findPattern/2 speed 1.00-1.25
avx512/sparse harness/nearMisses/1 time 1.5

cpu AuthenticAMD 25 1 a Zen 3
avx2/everyLine BM_findPattern/1 time 1.1
)";

TEST(ScanRecord, PrintsEachCaseSlowerThanItsSlowestFigureByMoreThanTheNoise) {
    // Times over memchr's: case 1's record is 0.80-1.00 from its two speeds, case 2's the same from one
    // range of speeds. Case 1 exceeds 1.00 by more than twice its deviation, case 2 by less.
    const std::map<std::string, MeasuredCase> run = {
        {"BM_findPattern/1", {1.10, 0.02}},
        {"BM_findPattern/2", {1.03, 0.02}},
        {"BM_findAnchors", {0.85, 0.01}},
        {"BM_findPattern/3", {9.00, 0.01}},
    };
    const Comparison comparison = compareText(record, zen5, "avx512/sparse", run);
    ASSERT_TRUE(comparison.read) << comparison.errors;
    EXPECT_NE(comparison.printed.find("of a Zen 5, avx512/sparse; memchr 30 GB/s."), std::string::npos)
        << comparison.printed;
    EXPECT_NE(comparison.printed.find("slower than the record: BM_findPattern/1 "), std::string::npos)
        << comparison.printed;
    EXPECT_NE(comparison.printed.find("1.10, the record 0.80-1.00, noise 0.04"), std::string::npos)
        << comparison.printed;
    EXPECT_EQ(comparison.printed.find("slower than the record: BM_findPattern/2"), std::string::npos)
        << comparison.printed;
    EXPECT_EQ(comparison.printed.find("BM_findPattern/3"), std::string::npos) << comparison.printed;
    EXPECT_NE(comparison.printed.find("3 of the record's cases compared, 1 slower than the record"), std::string::npos)
        << comparison.printed;
    EXPECT_NE(comparison.printed.find("Recorded but not run here: harness/nearMisses/1"), std::string::npos)
        << comparison.printed;
}

TEST(ScanRecord, SaysSoWhenItHoldsNothingForTheCpuOrTheForm) {
    struct Case {
        const char *what;
        CpuModel cpu;
        const char *scanForm;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"another model",
         {"AuthenticAMD", 25, 33},
         "avx2/everyLine",
         "holds no figures for this CPU (AuthenticAMD family 25 model 33): nothing compared"},
        {"another vendor",
         {"GenuineIntel", 26, 2},
         "avx512/sparse",
         "holds no figures for this CPU (GenuineIntel family 26 model 2)"},
        {"another form", zen3, "avx2/sparse",
         "holds no figures for avx2/sparse on a Zen 3, only for avx2/everyLine: nothing compared"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Comparison comparison = compareText(record, c.cpu, c.scanForm, {{"BM_findPattern/1", {5.0, 0}}});
        EXPECT_TRUE(comparison.read) << comparison.errors;
        EXPECT_NE(comparison.printed.find(c.expected), std::string::npos) << comparison.printed;
        EXPECT_EQ(comparison.printed.find("slower than the record:"), std::string::npos) << comparison.printed;
    }
}

TEST(ScanRecord, NamesTheFileAndLineOfWhatItCannotRead) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"avx512/sparse BM_findPattern/1 speed 1.2\n", ":1: \"avx512/sparse\" comes before the first cpu line"},
        {"cpu AuthenticAMD 26\n", ":1: a cpu line reads: cpu <vendor> <family> <model> <name>"},
        {"cpu AuthenticAMD 26 2 x\nfigures 1.2\n", ":2: expected cpu, memchr, streamRead, run or"},
        {"cpu AuthenticAMD 26 2 x\navx512/sparse BM_findPattern/1 pace 1.2\n", ":2: expected cpu, memchr"},
        {"cpu AuthenticAMD 26 2 x\n\navx512/sparse BM_findPattern/1 speed fast\n", ":3: \"fast\" is neither a ratio"},
        {"cpu AuthenticAMD 26 2 x\navx512/sparse BM_findPattern/1 speed 1.3-1.2\n", ":2: \"1.3-1.2\" is neither"},
        {"cpu AuthenticAMD 26 2 x\navx512/sparse BM_findPattern/1 speed 0\n", ":2: \"0\" is neither"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Comparison comparison = compareText(c.text, zen5, "avx512/sparse", {});
        EXPECT_FALSE(comparison.read);
        EXPECT_NE(comparison.errors.find("scan_record_test.txt" + std::string(c.expected)), std::string::npos)
            << comparison.errors;
    }
    const Comparison missing = compareFile(testing::TempDir() + "no such record.txt", zen5, "avx512/sparse", {});
    EXPECT_FALSE(missing.read);
    EXPECT_NE(missing.errors.find("no such record.txt: cannot be read"), std::string::npos) << missing.errors;
}

// Real CPUs by their CPUID leaf 1 EAX, and the family and model their vendors give them: what the
// record's cpu lines are matched with.
TEST(ScanRecord, ReadsACpusFamilyAndModelAsItsVendorGivesThem) {
    struct KnownCpu {
        const char *what;
        uint32_t signature;
        uint32_t family;
        uint32_t model;
    };
    const std::vector<KnownCpu> cpus = {
        {"EPYC 9005, Zen 5", 0x00B00F21, 26, 0x02},      {"Ryzen 9000, Zen 5", 0x00B40F40, 26, 0x44},
        {"EPYC 7003, Zen 3", 0x00A00F11, 25, 0x01},      {"Ryzen 5000, Zen 3", 0x00A20F10, 25, 0x21},
        {"EPYC 9004, Zen 4", 0x00A10F11, 25, 0x11},      {"EPYC 7002, Zen 2", 0x00830F10, 23, 0x31},
        {"Core i7-8700, family 6", 0x000906EA, 6, 0x9E}, {"Pentium 4, family 15", 0x00000F29, 15, 0x02},
    };
    for (const KnownCpu &known : cpus) {
        SCOPED_TRACE(known.what);
        const CpuModel cpu = cpuModelOf("AuthenticAMD", known.signature);
        EXPECT_STREQ(cpu.vendor, "AuthenticAMD");
        EXPECT_EQ(cpu.family, known.family);
        EXPECT_EQ(cpu.model, known.model);
    }
}

// The compiler runtime's own check is the oracle for the vendor read with CPUID.
TEST(ScanRecord, ReadsThisCpusVendorAsTheCompilerRuntimeDoes) {
    __builtin_cpu_init();
    const CpuModel cpu = thisCpuModel();
    EXPECT_EQ(std::strcmp(cpu.vendor, "AuthenticAMD") == 0, static_cast<bool>(__builtin_cpu_is("amd"))) << cpu.vendor;
    EXPECT_EQ(std::strcmp(cpu.vendor, "GenuineIntel") == 0, static_cast<bool>(__builtin_cpu_is("intel"))) << cpu.vendor;
}

// The record that make bench reads holds both measured CPUs with the read-ahead each path asks for.
TEST(ScanRecord, TheRecordInTheRepositoryHoldsEveryMeasuredCpu) {
    struct Case {
        CpuModel cpu;
        const char *scanForm;
    };
    for (const Case &c : {Case{zen5, "avx512/sparse"}, Case{zen5, "avx2/everyLine"}, Case{zen5, "sse2/sparse"},
                          Case{zen3, "avx2/everyLine"}}) {
        SCOPED_TRACE(c.scanForm);
        const Comparison comparison = compareFile(SCAN_RECORD, c.cpu, c.scanForm, {{"BM_findPattern/1", {0.5, 0}}});
        ASSERT_TRUE(comparison.read) << comparison.errors;
        EXPECT_NE(comparison.printed.find("1 of the record's cases compared, 0 slower"), std::string::npos)
            << comparison.printed;
    }
}

} // namespace
