// doctor's judgements, apart from the chip: what each check's findings mean and the verdict.
#pragma once

#include <orvane/bno055.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace orvanectl {

enum class Verdict { Ok, Warn, Fail, Skip };

struct CheckResult {
    Verdict verdict;
    std::string detail;
};

// The checks' results in the order they ran, and the verdict on them.
class Report {
  public:
    // Records the result and returns its line, e.g. "WARN  consistency: ..." (no newline).
    std::string add(Verdict v, const char* check, const std::string& detail);
    // "verdict: healthy", or "verdict: problems found (" and the checks that warned or failed.
    std::string verdictLine() const;
    // 0 when every check was OK, 1 otherwise.
    int exitStatus() const;

  private:
    std::string problems_;
};

// The mode register read repeatedly after bring-up in `set`: `values` the answers, `failed`
// the reads that failed. Any answer that differs from the rest is a corrupted transfer.
CheckResult judgeConsistency(const std::vector<uint8_t>& values, int failed, orvane::OpMode set,
                             bool serial);

// `reads` full reads of which `failed` failed (frames dropped as inconsistent are not failures),
// and the driver's counters afterwards. A dropped frame means corrupted bytes, with the advice.
CheckResult judgeDiagnostics(int reads, int failed, const orvane::Diagnostics& d, bool serial);

// What garbled bytes mean on the bus in use, and on I2C what to change on the board, with the
// exact settings.
std::string corruptionAdvice(bool serial);

}  // namespace orvanectl
