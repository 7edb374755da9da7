#pragma once
// Reading WhatsApp "Export chat" files.
