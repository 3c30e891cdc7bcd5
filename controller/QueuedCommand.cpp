// One queued command for the clock thread; owns its payload, moved and never copied.
#include "controller/QueuedCommand.h"

#include "records/AVFramesContainer.h"

QueuedCommand::QueuedCommand(CommandKind messageType, std::string name)
    : type(messageType), sourceKey(name), senderKey(name)
{
    if (type == SOURCE_ADDED) {
        sourceData = std::make_unique<SourceData>();
        sourceData->slotTemplate = SourceSlot(name);
        sourceData->framesContainer = std::make_unique<AVFramesContainer>();
    } else if (type == SENDER_ADDED || type == SENDER_RESHAPED) {
        senderData = std::make_unique<SenderData>(std::move(name));
    }
}
