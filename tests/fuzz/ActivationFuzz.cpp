// Feeds arbitrary bytes to the IS-08 activation reader as a POST body, against a small channel
// map: nothing may crash, a refusal must say why, and an accepted body may only name outputs,
// channels and inputs that are there, never an input its output may not take.
#include "ActivationRequest.h"
#include "ChannelMapModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Parses each input against one fixed channel map and checks the result for consistency with that
// map. A refused body has to come without entries; an accepted one has its time checked against
// its mode, then each entry against the model's outputs and inputs. The first broken rule is
// printed and the process aborted, which the fuzzer takes as a crash and so keeps the input.
void fail(const char* what)
{
    std::fprintf(stderr, "activation: %s\n", what);
    std::abort();
}

ChannelMapModel makeModel()
{
    // The input "in-own" carries the source id of the output "out-p", "in-a" carries none, and
    // "out-m" is a monitor, so routable() is asked about pairs of different kinds.
    ChannelMapModel model;
    model.inputs.push_back({"in-a", "HOST (Camera)", {"L", "R"}, {}});
    model.inputs.push_back({"in-own", "HOST (Program)", {"1", "2", "3", "4"},
                            "3110deeb-6fac-4e6b-8957-b471059e9024"});
    ChannelMapModel::Output program;
    program.id = "out-p";
    program.senderName = "Program";
    program.labels = {"1", "2", "3", "4"};
    program.sourceId = "3110deeb-6fac-4e6b-8957-b471059e9024";
    program.routes.resize(4);
    ChannelMapModel::Output monitor;
    monitor.id = "out-m";
    monitor.senderName = "Monitor";
    monitor.monitor = true;
    monitor.labels = {"L", "R"};
    monitor.routes.resize(2);
    model.outputs = {program, monitor};
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and only read after that, so no input can affect the next.
    static const ChannelMapModel model = makeModel();
    const ActivationRequest request =
        ActivationRequest::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), model);
    if (!request.ok()) {
        if (!request.entries.empty())
            fail("a refused body carries entries");
        return 0;
    }
    // Immediate goes with a null time, any other mode with a string.
    if (request.mode == ActivationRequest::Mode::Immediate ? !request.requestedTime.isNull()
                                                           : !request.requestedTime.isString())
        fail("a requested time that does not fit the mode");
    if (request.requestedNanos < 0)
        fail("a negative requested time");
    for (const ActivationRequest::Entry& entry : request.entries) {
        const ChannelMapModel::Output* output = model.output(entry.output);
        // The null test comes first. As fail() aborts, the output can be used freely below.
        if (!output || output->senderName != entry.senderName || !request.action.contains(entry.output))
            fail("an entry for an output that is not there");
        if (entry.channel < 0 || entry.channel >= int(output->labels.size()))
            fail("an output channel out of range");
        // An empty input id means silence: no source name, channel -1, and no input to look up.
        if (entry.input.isEmpty()) {
            if (!entry.sourceName.isEmpty() || entry.inputChannel != -1)
                fail("a silent entry with a source");
            continue;
        }
        const ChannelMapModel::Input* input = model.input(entry.input);
        if (!input || input->sourceName != entry.sourceName)
            fail("an entry from an input that is not there");
        if (!model.routable(*input, *output))
            fail("a route from an input the output may not take");
        // Counted on this entry's own input: channel 2 is out of range for "in-a" with its two
        // labels, but fits "in-own" with four.
        if (entry.inputChannel < 0 || entry.inputChannel >= int(input->labels.size()))
            fail("an input channel out of range");
    }
    return 0;
}
