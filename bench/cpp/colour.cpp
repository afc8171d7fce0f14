// Times the module's two colour conversions beside libyuv's nearest ones and a memcpy of
// the same RGB bytes. Prints one line per size and direction: name width height ns/frame...
#include "../../av/colour.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best time per call of fn over `rounds` rounds of `reps` calls, in nanoseconds.
template <class F>
double best_ns(F fn, int rounds, int reps)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < reps; ++i)
            fn();
        std::chrono::duration<double, std::nano> took = Clock::now() - start;
        best = std::min(best, took.count() / reps);
    }
    return best;
}

volatile uint8_t sink;

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    std::mt19937 rng(1);
    for (auto [w, h] : sizes) {
        const size_t rgb_size = size_t(w) * h * 3, luma = size_t(w) * h, chroma = luma / 4;
        std::vector<uint8_t> rgb(rgb_size), copy(rgb_size), y(luma), u(chroma), v(chroma), out(rgb_size);
        for (uint8_t &b : rgb)
            b = uint8_t(rng());
        const int reps = std::max(1, int(200'000'000 / (rgb_size * 8)));

        double ours = best_ns([&] { rgb_to_i420(rgb.data(), w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2); },
                              rounds, reps);
        double yuv = best_ns([&] {
            libyuv::RAWToI420(rgb.data(), w * 3, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
        }, rounds, reps);
        double mem = best_ns([&] { std::memcpy(copy.data(), rgb.data(), rgb_size); sink = copy[rgb_size / 2]; },
                             rounds, reps);
        std::printf("rgb_to_i420 %d %d %.0f %.0f %.0f\n", w, h, ours, yuv, mem);

        ours = best_ns([&] { i420_to_rgb(y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, out.data()); },
                       rounds, reps);
        yuv = best_ns([&] {
            libyuv::I420ToRAW(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), w * 3, w, h);
        }, rounds, reps);
        mem = best_ns([&] { std::memcpy(out.data(), copy.data(), rgb_size); sink = out[rgb_size / 2]; }, rounds, reps);
        std::printf("i420_to_rgb %d %d %.0f %.0f %.0f\n", w, h, ours, yuv, mem);
        sink = y[0] ^ u[0] ^ v[0] ^ out[0];
    }
    return 0;
}
