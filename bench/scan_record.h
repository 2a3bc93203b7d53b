// The record of scan_bench's figures per CPU (bench/scan_record.txt), and the comparison of a run with
// the figures of the CPU it ran on.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <cstdint>

// What CPUID says a CPU is: its vendor's text ("AuthenticAMD", "GenuineIntel", ...) and its family and
// model with the extended fields added in. The record keeps its figures per CPU by these.
struct CpuModel {
    char vendor[13];
    uint32_t family;
    uint32_t model;
};

// The model from CPUID leaf 0's vendor text (12 characters, not terminated: EBX, EDX, ECX) and leaf
// 1's EAX.
CpuModel cpuModelOf(const char *vendor, uint32_t signature);

// This CPU's model, read with CPUID.
CpuModel thisCpuModel();

// A case's figures in the record, as its time over memchr's time: the fastest and the slowest.
struct RecordedRange {
    double low;
    double high;
};

// One CPU's block of the record.
struct RecordedCpu {
    std::string vendor;
    uint32_t family = 0;
    uint32_t model = 0;
    std::string name;
    // Its memchr and streamRead lines, as written.
    std::vector<std::string> yardsticks;
    // Per "<path>/<form>", per case: the range of all its figures.
    std::map<std::string, std::map<std::string, RecordedRange>> cases;
};

// Reads the record in file into cpus. False, with a message on standard error that names the file
// and line, when it cannot be read.
bool readRecord(const std::string &file, std::vector<RecordedCpu> &cpus);

// One case as a run measured it: the median of its time over memchr's time beside it, and that
// ratio's standard deviation over the repetitions (0 with one repetition).
struct MeasuredCase {
    double timeRatio;
    double deviation;
};

// Prints every case of run (keyed by benchmark name) that took longer than the record's slowest figure
// for it on cpu, with the path and read-ahead form named by scanForm ("avx2/everyLine"), by more than
// twice the run's standard deviation, then one line that sums up; or one line saying that the record
// (read from recordFile) holds no figures for this CPU, or none for that form.
void compareWithRecord(FILE *out, const std::string &recordFile, const std::vector<RecordedCpu> &cpus,
                       const CpuModel &cpu, const std::string &scanForm,
                       const std::map<std::string, MeasuredCase> &run);
