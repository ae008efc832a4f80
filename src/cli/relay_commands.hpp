#pragma once

#include "cli/args.hpp"

namespace cli {

/// `send`: encrypts --message and publishes it on the room's message topic.
Outcome cmd_send(Args args);
/// `receive`: prints the room's messages until Ctrl+C.
Outcome cmd_receive(Args args);
/// `send-file`: encrypts --file (at most 64 KB) and publishes it on the room's file topic.
Outcome cmd_send_file(Args args);
/// `receive-files`: writes the room's files into --output-dir until Ctrl+C.
Outcome cmd_receive_files(Args args);

}  // namespace cli
