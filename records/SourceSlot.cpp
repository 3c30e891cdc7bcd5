// The slot of one source, one element of the engine's SourceTable.
#include "records/SourceSlot.h"

#include "records/FramesContainer.h"

SourceSlot::SourceSlot() : SourceSlot(std::string()) {}

SourceSlot::~SourceSlot() = default;
SourceSlot::SourceSlot(SourceSlot&&) noexcept = default;
SourceSlot& SourceSlot::operator=(SourceSlot&&) noexcept = default;

SourceSlot::SourceSlot(const std::string& sourceName) : name(sourceName)
{
    // The source name pointer stays null here: it is aimed at `name` when a receiver is made.
    recvSettings.source_to_connect_to.p_ndi_name = nullptr;
    recvSettings.source_to_connect_to.p_url_address = nullptr;
    // Pictures pass through unchanged: the project's runtime has its own value for that, any other
    // library hands out its cheapest format.
    recvSettings.color_format = NdiLibrary::current().isBuiltIn() ? NDIlib_recv_color_format_native
                                                                  : NDIlib_recv_color_format_fastest;
    recvSettings.bandwidth = NDIlib_recv_bandwidth_audio_only;
    recvSettings.allow_video_fields = true;
    recvSettings.p_ndi_recv_name = nullptr;
}
