// Whether a read came back in the shape a corruption pattern gives, judged from the bytes the
// chip held (`truth`) and the register after them (`next`) alone, not from the simulator's code.
#pragma once

#include "sim/corruption.hpp"

#include <cstdint>
#include <vector>

namespace orvane::test {

// Tries each start index k, builds what the pattern would make of truth from there, and accepts
// got on the first match. A read equal to truth has no shape, which also rules out empty reads
// before n - 1 is computed.
inline bool hasShape(sim::Corruption pattern, const std::vector<uint8_t>& truth,
                     const std::vector<uint8_t>& got, uint8_t next) {
    using sim::Corruption;
    const size_t n = truth.size();
    if (got.size() != n || got == truth) return false;
    for (size_t k = 0; k < n; ++k) {
        std::vector<uint8_t> want = truth;
        switch (pattern) {
            case Corruption::Bit7: want[k] ^= 0x80; break;
            // Byte k is doubled and the last one drops off: 1 2 3 with k = 1 gives 1 2 2.
            case Corruption::Repeat:
                for (size_t i = n - 1; i > k; --i)
                    want[i] = truth[i - 1];
                break;
            // With next = 4 and k = 1, 1 2 3 becomes 1 3 4.
            case Corruption::Shift:
                for (size_t i = k; i + 1 < n; ++i)
                    want[i] = truth[i + 1];
                want[n - 1] = next;
                break;
            // A run may end anywhere after k, so each length is compared here.
            case Corruption::FfRun:
                for (size_t end = k + 1; end <= n; ++end) {
                    std::vector<uint8_t> run = truth;
                    for (size_t i = k; i < end; ++i)
                        run[i] = 0xFF;
                    if (run == got) return true;
                }
                continue;
            case Corruption::Byte: {
                // Restoring byte k must give truth back, so exactly one byte differs, whatever its
                // value.
                std::vector<uint8_t> others = got;
                others[k] = truth[k];
                if (others == truth) return true;
                continue;
            }
            // Doesn't depend on k, so the first pass decides.
            case Corruption::Pi:
                return hasShape(Corruption::Bit7, truth, got, next) ||
                       hasShape(Corruption::Repeat, truth, got, next) ||
                       hasShape(Corruption::Shift, truth, got, next) ||
                       hasShape(Corruption::FfRun, truth, got, next);
        }
        if (want == got) return true;
    }
    return false;
}

}  // namespace orvane::test
