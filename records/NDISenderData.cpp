// The NDI sender, audio frame and delay line of one sender.
#include "records/NDISenderData.h"

NDISenderData::NDISenderData() = default;

NDISenderData::~NDISenderData()
{
    delete[] audioFrame.p_data;
}
