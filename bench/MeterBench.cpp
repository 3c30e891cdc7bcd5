// What the level meters cost the block: the transmit step at 64 sources x 8 channels routed to
// 32 senders x 16 channels, with the senders' meters fed and without, and the sources' meters
// that the receive tasks feed. Prints figures and asserts nothing.
//
// The sources are frames containers filled with a tone, as the receive tasks leave them; the
// senders are real senders of the project's NDI runtime (nobody receives them). Runs with and
// without meters alternate in short batches, so that a change of the machine's load meets both.
#include "BenchReadings.h"

#include "records/FramesContainer.h"
#include "records/NDISenderData.h"
#include "records/RoutingTables.h"
#include "records/SenderData.h"
#include "records/SourceTable.h"
#include "support/RuntimeDir.h"
#include "records/ChannelMeters.h"
#include "transport/TransmitStep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kSources = 64;
constexpr int kSourceChannels = 8;
constexpr int kSenders = 32;
constexpr int kSenderChannels = 16;
constexpr int kBatch = 50;  // blocks per batch, alternating with and without meters

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / double(values.size());
}

}  // namespace

int main(int argc, char** argv)
{
    int batches = 40;
    if (argc > 1)
        batches = std::max(1, std::atoi(argv[1]));
    RuntimeDir dir;
    NDIlib_initialize();

    SenderRecords senders;
    SourceTable sources(kSources);
    std::vector<std::vector<float>> samples(kSources);
    for (int s = 0; s < kSources; ++s) {
        const std::string name = "Source " + std::to_string(s);
        samples[size_t(s)].resize(size_t(kSourceChannels) * kBlock);
        for (int c = 0; c < kSourceChannels; ++c)
            for (int i = 0; i < kBlock; ++i)
                samples[size_t(s)][size_t(c * kBlock + i)] =
                    float(0.1 * std::sin(2.0 * M_PI * (200.0 + 50.0 * c) * i / kRate + s));
        auto container = std::make_unique<FramesContainer>();
        container->audioFrame.no_channels = kSourceChannels;
        container->audioFrame.no_samples = kBlock;
        container->audioFrame.channel_stride_in_bytes = 4 * kBlock;
        container->audioFrame.p_data = samples[size_t(s)].data();
        // The block's peaks, as its receive task leaves them for the senders' meters.
        for (int c = 0; c < kSourceChannels; ++c)
            container->blockPeaks[c] = ChannelMeters::peakOf(container->audioFrame.p_data + c * kBlock, kBlock);
        container->peaksOf = container->audioFrame.p_data;
        container->frameReady = true;
        sources.addNow(name, std::move(container));
    }
    // Every sender channel routed, each source channel to one sender channel.
    for (int k = 0; k < kSenders; ++k) {
        const std::string name = "Sender " + std::to_string(k);
        SenderData data(name);
        data.setupNdiSenderData(kSenderChannels, kRate, kBlock);
        for (int c = 0; c < kSenderChannels; ++c) {
            const int flat = k * kSenderChannels + c;
            data.senderRecord->channels[size_t(c)].inputs = {
                Crosspoint {"Source " + std::to_string(flat / kSourceChannels), flat % kSourceChannels}};
        }
        senders[name] = std::move(data.senderRecord);
    }
    TransmitStep tx(senders, sources);
    tx.setFormat(kRate, kBlock);
    tx.resolveRoutes();
    for (int k = 0; k < 20; ++k)
        tx.run();  // past every route's first fade-in

    std::vector<double> with;
    std::vector<double> without;
    std::vector<double> sourceMeters;
    for (int b = 0; b < batches; ++b) {
        for (const bool metering : {true, false}) {
            tx.setMetering(metering);
            for (int k = 0; k < kBatch; ++k) {
                const int64_t start = clockNs(CLOCK_THREAD_CPUTIME_ID);
                tx.run();
                const double us = double(clockNs(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0;
                (metering ? with : without).push_back(us);
            }
        }
        // What the receive tasks add per block, all sources together (they run in parallel,
        // eight sources a task, beside the clock thread).
        for (int k = 0; k < kBatch; ++k) {
            const int64_t start = clockNs(CLOCK_THREAD_CPUTIME_ID);
            for (SourceSlot& slot : sources.list()) {
                FramesContainer* container = slot.container.get();
                ChannelMeters& meters = container->meters;
                const NDIlib_audio_frame_v2_t& frame = container->audioFrame;
                meters.beginBlock();
                for (int c = 0; c < frame.no_channels; ++c) {
                    container->blockPeaks[c] = ChannelMeters::peakOf(frame.p_data + c * kBlock, kBlock);
                    meters.publish(size_t(c), container->blockPeaks[c]);
                }
                meters.setChannels(size_t(frame.no_channels));
            }
            sourceMeters.push_back(double(clockNs(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0);
        }
    }

    std::printf("level meters at %d sources x %d channels -> %d senders x %d channels, %d blocks each "
                "(CPU time of the thread; load %s)\n",
                kSources, kSourceChannels, kSenders, kSenderChannels, int(with.size()), loadAverage().c_str());
    std::printf("  %-42s %10s %10s\n", "", "median us", "mean us");
    std::printf("  %-42s %10.1f %10.1f\n", "transmit step, senders' meters off", median(without), mean(without));
    std::printf("  %-42s %10.1f %10.1f\n", "transmit step, senders' meters on", median(with), mean(with));
    const double added = median(with) - median(without);
    std::printf("  %-42s %10.1f %9.2f %%\n", "meters' cost on the clock thread", added,
                100.0 * added / median(without));
    std::printf("  %-42s %10.1f %10.1f\n", "sources' meters, all receive tasks together", median(sourceMeters),
                mean(sourceMeters));

    for (SourceSlot& slot : sources.list())
        slot.container->audioFrame = emptyAudioFrame();  // the bench owns these samples
    for (auto& [name, record] : senders)
        NDIlib_send_destroy(record->sendInstance);
    NDIlib_destroy();
    return 0;
}
