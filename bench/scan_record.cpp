/*
 * Turns the text record into blocks of per-CPU figures, and holds one run's measurements against
 * the block for a given CPU. Reading goes line by line: a cpu line opens a block, and the lines
 * after it fill the newest block until the next cpu line. Figures are stored as time ratios
 * whichever unit they were written in, so the comparison needs only one direction: higher is
 * slower. The comparison finds the block by vendor, family and model, then the scan form, then
 * each case by name.
 */
#include "scan_record.h"

#include <algorithm>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

bool parseRatio(const std::string &text, double &value) {
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The parse has to stop at the terminator, so "1.12x" is refused as a whole rather than read
    // as 1.12. Refusing zero keeps the later inversion of speeds from dividing by it.
    return !text.empty() && *end == '\0' && value > 0;
}

// "1.12" or "1.05-1.13".
bool parseRange(const std::string &text, RecordedRange &range) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        return parseRatio(text, range.low) && parseRatio(text, range.high);
    }
    // A leading dash leaves an empty first half, which parseRatio refuses, and "1.13-1.05" fails
    // for its order.
    return parseRatio(text.substr(0, dash), range.low) && parseRatio(text.substr(dash + 1), range.high) &&
           range.low <= range.high;
}

} // namespace

CpuModel cpuModelOf(const char *vendor, uint32_t signature) {
    CpuModel cpu = {};
    // Only 12 bytes are copied; the zeroed thirteenth ends the text, which is later compared and
    // printed as a C string.
    std::memcpy(cpu.vendor, vendor, 12);
    const uint32_t baseFamily = signature >> 8 & 0xF;
    const uint32_t baseModel = signature >> 4 & 0xF;
    // The extended family counts only past 15; the extended model only with families 6 and 15.
    cpu.family = baseFamily == 0xF ? baseFamily + (signature >> 20 & 0xFF) : baseFamily;
    // Signature 0x00A20F12 has base family 15 and extended family 10, so family 25; extended model
    // 2 and base model 1 give 0x21, model 33.
    cpu.model = baseFamily == 0x6 || baseFamily == 0xF ? (signature >> 16 & 0xF) << 4 | baseModel : baseModel;
    return cpu;
}

CpuModel thisCpuModel() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    char vendor[12];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    // This overwrites all four registers, so the vendor's bytes must have been copied out before
    // it.
    __cpuid(1, eax, ebx, ecx, edx);
    return cpuModelOf(vendor, eax);
}

bool readRecord(const std::string &file, std::vector<RecordedCpu> &cpus) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "scan_bench: %s: cannot be read\n", file.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    // Returns false so that a caller can report and leave in one statement. Blocks read before the
    // bad line stay in cpus.
    const auto bad = [&](const std::string &why) {
        std::fprintf(stderr, "scan_bench: %s:%d: %s\n", file.c_str(), number, why.c_str());
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#') {
            continue;
        }
        if (keyword == "cpu") {
            RecordedCpu cpu;
            if (!(words >> cpu.vendor >> cpu.family >> cpu.model)) {
                return bad("a cpu line reads: cpu <vendor> <family> <model> <name>");
            }
            // The name is the rest of the line, spaces included, and may be empty.
            std::getline(words >> std::ws, cpu.name);
            cpus.push_back(cpu);
            continue;
        }
        // Everything below writes to cpus.back(), which needs at least one block.
        if (cpus.empty()) {
            return bad("\"" + keyword + "\" comes before the first cpu line");
        }
        if (keyword == "memchr" || keyword == "streamRead") {
            std::string rest;
            std::getline(words >> std::ws, rest);
            cpus.back().yardsticks.push_back(keyword + " " + rest);
            continue;
        }
        if (keyword == "run") {
            continue;
        }
        std::string name;
        std::string unit;
        std::string value;
        RecordedRange range = {};
        // Words after the ratio are not read, so a line may carry a trailing remark.
        if (keyword.find('/') == std::string::npos || !(words >> name >> unit >> value) ||
            (unit != "speed" && unit != "time")) {
            return bad("expected cpu, memchr, streamRead, run or <path>/<form> <case> speed|time <ratio>, not \"" +
                       line + "\"");
        }
        if (!parseRange(value, range)) {
            return bad("\"" + value + "\" is neither a ratio nor a range of ratios (1.12 or 1.05-1.13)");
        }
        // Inverting swaps the ends: speed 1.05-1.13 becomes time 0.88-0.95, with low still the
        // fastest.
        if (unit == "speed") {
            range = {1 / range.high, 1 / range.low};
        }
        std::map<std::string, RecordedRange> &cases = cpus.back().cases[keyword];
        const auto known = cases.find(name);
        if (known == cases.end()) {
            cases[name] = range;
        } else {
            // A repeated case widens its range instead of replacing it: 0.88-0.95 followed by
            // 0.93-1.02 gives 0.88-1.02.
            known->second = {std::min(known->second.low, range.low), std::max(known->second.high, range.high)};
        }
    }
    return true;
}

void compareWithRecord(FILE *out, const std::string &recordFile, const std::vector<RecordedCpu> &cpus,
                       const CpuModel &cpu, const std::string &scanForm,
                       const std::map<std::string, MeasuredCase> &run) {
    // With two blocks for the same CPU, the first in the list is used.
    const auto recorded = std::find_if(cpus.begin(), cpus.end(), [&](const RecordedCpu &entry) {
        return entry.vendor == cpu.vendor && entry.family == cpu.family && entry.model == cpu.model;
    });
    if (recorded == cpus.end()) {
        std::fprintf(out,
                     "\nThe record (%s) holds no figures for this CPU (%s family %u model %u): nothing compared. This "
                     "run's figures, added there, would guard it.\n",
                     recordFile.c_str(), cpu.vendor, cpu.family, cpu.model);
        return;
    }
    const auto forms = recorded->cases.find(scanForm);
    if (forms == recorded->cases.end()) {
        std::string held;
        for (const auto &form : recorded->cases) {
            held += (held.empty() ? "" : ", ") + form.first;
        }
        std::fprintf(out, "\nThe record (%s) holds no figures for %s on %s, only for %s: nothing compared.\n",
                     recordFile.c_str(), scanForm.c_str(), recorded->name.c_str(), held.c_str());
        return;
    }
    std::fprintf(out, "\nAgainst the record (%s) of %s, %s", recordFile.c_str(), recorded->name.c_str(),
                 scanForm.c_str());
    for (const std::string &yardstick : recorded->yardsticks) {
        std::fprintf(out, "; %s", yardstick.c_str());
    }
    std::fprintf(out, ".\nEach case's time over memchr's beside it (lower is faster), where it exceeds the record's "
                      "slowest figure by more than twice the run's standard deviation:\n");
    size_t compared = 0;
    size_t slower = 0;
    std::string notRun;
    // The loop follows the record, so a case that was run but never recorded is not mentioned.
    for (const auto &[name, range] : forms->second) {
        const auto measured = run.find(name);
        if (measured == run.end()) {
            notRun += " " + name;
            continue;
        }
        ++compared;
        // With a slowest figure of 0.95 and a deviation of 0.02, a ratio of 0.98 passes and 1.00
        // is reported. A single repetition has deviation 0, so there any excess counts.
        const double noise = 2 * measured->second.deviation;
        if (measured->second.timeRatio > range.high + noise) {
            ++slower;
            std::fprintf(out, "  slower than the record: %-45s %.2f, the record %.2f-%.2f, noise %.2f\n", name.c_str(),
                         measured->second.timeRatio, range.low, range.high, noise);
        }
    }
    std::fprintf(out, "  %zu of the record's cases compared, %zu slower than the record by more than the noise.\n",
                 compared, slower);
    if (!notRun.empty()) {
        std::fprintf(out, "  Recorded but not run here:%s\n", notRun.c_str());
    }
}
