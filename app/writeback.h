#pragma once
// The form's writing of an image back to a disk: the procedure of archive/DiskWriter.h shown on
// the form's screen, with its map and sounds. The window asks for the image (the open dialog)
// and for a Yes before the disk is overwritten; the batch command has its command line for both.
#include <cstdint>
#include <functional>
#include <string>

#include "archive/DiskWriter.h"
#include "archive/ImageReader.h"

namespace app {

class TPelmo;

// Reads the image file at path (ATR, or XFD for a name ending in .xfd); false with one line
// that names the file and what is wrong with it.
bool LoadImage(const std::string& path, archive::TImageData& image, std::string& error);

// The writing on the form's screen: the log, the progress line on row 21, the sector buffer as
// the screen's overlay and the sector map, kept in the form's DiskMap.
archive::TWriteResult RunWrite(TPelmo& form, sio::TTenfifty& drive,
                               const archive::TImageData& image, archive::TWriteOptions options,
                               std::function<void(const archive::TWriteProgress&)> onProgress);

}  // namespace app
