// The receiver slot of one source, an element of AudioController::_ndiRecvDataList.
#include "controller/NDIRecvData.h"

NDIRecvData::NDIRecvData() : NDIRecvData(std::string()) {}

NDIRecvData::NDIRecvData(const std::string& sourceName) : name(sourceName)
{
    // The source name pointer stays null here: it is aimed at `name` when a receiver is made.
    recvSettings.source_to_connect_to.p_ndi_name = nullptr;
    recvSettings.source_to_connect_to.p_url_address = nullptr;
    recvSettings.color_format = NDIlib_recv_color_format_native;
    recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
    recvSettings.allow_video_fields = true;
    recvSettings.p_ndi_recv_name = nullptr;
}
