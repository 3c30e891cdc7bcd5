// What NDI discovery uses beyond the local network.
#include "NdiNetwork.h"

// No lock guards this, so set() must finish before another thread reads it.
NdiNetwork::Settings NdiNetwork::settings_;

void NdiNetwork::set(Settings settings)
{
    settings_ = std::move(settings);
}

const NdiNetwork::Settings& NdiNetwork::current()
{
    return settings_;
}

const char* NdiNetwork::groupsOrNull()
{
    // The pointer refers to text owned by settings_; a later set() may invalidate it.
    return settings_.groups.empty() ? nullptr : settings_.groups.c_str();
}

const char* NdiNetwork::extraIpsOrNull()
{
    return settings_.extraIps.empty() ? nullptr : settings_.extraIps.c_str();
}
