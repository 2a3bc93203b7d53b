// The record of scan_bench's figures per CPU (bench/scan_record.txt), and the comparison of a run with
// the figures of the CPU it ran on.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "engine/scanner_kernels.h"

// One case as a run measured it: the median of its time over memchr's time beside it, and that
// ratio's standard deviation over the repetitions (0 with one repetition).
struct MeasuredCase {
    double timeRatio;
    double deviation;
};

// Prints every case of run (keyed by benchmark name) that took longer than the record's slowest figure
// for it on cpu, with the path and read-ahead form named by scanForm ("avx2/everyLine"), by more than
// twice the run's standard deviation, then one line that sums up; or one line saying that the record
// holds no figures for this CPU, or none for that form. False, with a message on standard error that
// names the file and line, when the record cannot be read.
bool compareWithRecord(FILE *out, const std::string &recordFile, const CpuModel &cpu, const std::string &scanForm,
                       const std::map<std::string, MeasuredCase> &run);
