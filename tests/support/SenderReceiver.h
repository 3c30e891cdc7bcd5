// A receiver of the project's NDI runtime connected to one sender that the test holds: the base
// of the taps that read what the engine sends.
#pragma once

#include "NdiLib.h"

#include <string>

class SenderReceiver {
public:
    // Waits up to 5 seconds for the connection; connected says whether it came.
    explicit SenderReceiver(NDIlib_send_instance_t sender)
    {
        const NDIlib_source_t* source = NDIlib_send_get_source_name(sender);
        name_ = source && source->p_ndi_name ? source->p_ndi_name : "";
        NDIlib_recv_create_v3_t settings;
        settings.source_to_connect_to.p_ndi_name = name_.c_str();
        settings.color_format = NDIlib_recv_color_format_native;
        receiver_ = NDIlib_recv_create_v4(&settings);
        connected = NDIlib_send_get_no_connections(sender, 5000) >= 1;
    }
    ~SenderReceiver() { NDIlib_recv_destroy(receiver_); }
    SenderReceiver(const SenderReceiver&) = delete;
    SenderReceiver& operator=(const SenderReceiver&) = delete;

    bool connected = false;

protected:
    NDIlib_recv_instance_t receiver_ = nullptr;

private:
    std::string name_;
};
