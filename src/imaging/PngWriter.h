#pragma once

class TFPCustomImage;
class TStream;

/// Writes the picture as a PNG without palette or alpha, 8 bits per sample
/// (the high byte of each channel), at zlib's fastest compression level:
/// greyscale from the red channel when `grey` is true, else RGB. Raises
/// EFPImageException when libpng fails (an empty picture, for one).
void WritePng(const TFPCustomImage& picture, bool grey, TStream& output);
