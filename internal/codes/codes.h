#pragma once
// Reading service-request numbers, barcodes and phone numbers out of text.
