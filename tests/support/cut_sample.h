// Which cut points a long cut table walks. The whole table takes many minutes, so the default run takes a
// seeded sample — the first and the last cut always, and a few others that differ from run to run — so that
// every run still walks both ends and, over many runs, every point in between. The seed is printed with the
// chosen points; MEROVANE_CUT_SEED=<seed> replays a run exactly, MEROVANE_CUTS=all walks the whole table and
// MEROVANE_CUTS=<n> takes n points besides the two ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace merovane::testing {

struct CutSample {
    std::vector<int> cuts;  // ascending, 1-based positions in the table
    bool whole = false;     // every point of the table
};

inline CutSample sample_cuts(const std::string& table, int count, int others = 6) {
    CutSample sample;
    const char* chosen = std::getenv("MEROVANE_CUTS");
    const std::string mode = chosen ? chosen : "";
    if (mode == "all") {
        for (int n = 1; n <= count; ++n) sample.cuts.push_back(n);
        sample.whole = true;
        std::cout << table << ": all " << count << " cuts\n";
        return sample;
    }
    if (!mode.empty()) others = std::max(0, std::atoi(mode.c_str()));
    const char* seed_text = std::getenv("MEROVANE_CUT_SEED");
    const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    std::mt19937_64 random(seed);
    std::set<int> picked = {1, count};
    std::vector<int> middle;
    for (int n = 2; n < count; ++n) middle.push_back(n);
    std::shuffle(middle.begin(), middle.end(), random);
    for (int i = 0; i < others && i < static_cast<int>(middle.size()); ++i) picked.insert(middle[i]);
    sample.cuts.assign(picked.begin(), picked.end());
    sample.whole = static_cast<int>(sample.cuts.size()) == count;
    std::cout << table << ": seed " << seed << ", cuts";
    for (const int n : sample.cuts) std::cout << ' ' << n;
    std::cout << " of " << count << " (MEROVANE_CUT_SEED=" << seed
              << " replays, MEROVANE_CUTS=all walks all)\n";
    return sample;
}

}  // namespace merovane::testing
