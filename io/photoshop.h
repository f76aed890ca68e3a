// Photoshop image resources ("8BIM" records), as a JPEG APP13 segment holds them
// behind its "Photoshop 3.0" header and TIFF tag 34377 holds them alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/params.h"

namespace quire {

// The header of a Photoshop APP13 payload, with its NUL (14 bytes).
inline constexpr char kPhotoshopAPP13[] = "Photoshop 3.0";
constexpr std::int64_t kPhotoshopAPP13Length = 14;

// Rewrites the resolution record (0x03ED) in place: both axes in dots per inch as
// 16.16 fixed-point numbers, the units inches. False when there is no such record.
bool RestampPhotoshopResolution(std::uint8_t* data, std::int64_t size, double xdpi, double ydpi);

// The resolution record's dots per inch (a unit of centimetres converted); false
// when there is no such record or it holds no usable values.
bool PhotoshopResolution(const std::uint8_t* data, std::int64_t size, double& xdpi, double& ydpi);

// The data of the IPTC record (0x0404), or empty.
std::vector<std::uint8_t> PhotoshopIPTC(const std::uint8_t* data, std::int64_t size);

// The resources without those of the given id.
std::vector<std::uint8_t> PhotoshopWithout(const std::uint8_t* data, std::int64_t size, std::uint32_t id);

// A resource list holding the IPTC records alone (for a page that had IPTC and no
// Photoshop resources).
std::vector<std::uint8_t> PhotoshopWithIPTC(const std::vector<std::uint8_t>& iptc);

// Whether the run changed the resolution the page was read with (a record that was
// not read from a file counts as changed).
bool CarriedResolutionChanged(const TIOParamsVals& params);

// The resolution a writer stamps: the exact value when there is one, else the dpi.
inline double StampedResolution(double exact, std::int32_t dpi) { return exact > 0 ? exact : dpi; }

// The Photoshop resources to write for the page: the carried ones with the
// resolution restamped when the run changed it, and (withIPTC) the carried IPTC
// records among them; empty when the page had neither.
std::vector<std::uint8_t> CarriedPhotoshop(const TIOParamsVals& params, bool withIPTC = true);

// PNG text form of a binary profile as ImageMagick and exiftool write it ("Raw
// profile type iptc"): a newline, the name, the length in 8 columns, then the bytes
// in hexadecimal, 36 to a line.
std::string RawProfileText(const std::string& name, const std::vector<std::uint8_t>& bytes);
// The bytes of such a text; empty when it is not one.
std::vector<std::uint8_t> RawProfileBytes(const std::string& text);

}  // namespace quire
