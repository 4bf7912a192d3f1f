/*
 * Maps a server message code to the kind of frame, its sizes and the layout code that goes with
 * it. Codes with special handling are answered by the switch, the rest by a linear search of a
 * table, and an unknown code yields nothing.
 */
#include "client/session/link_frames.h"

#include <array>

namespace zarvelin {

namespace {

// Codes with the same layout must keep the same size: 236, 237 and 32 share layout 32 at 584
// bytes.
struct Row {
  std::uint8_t code;
  std::uint16_t size;
  std::uint8_t layout; // the code that owns the shared buffer
};

// Server-to-client fixed bodies; TODO(protocol): take from shared/protocol.
constexpr Row kFixed[] = {
    {115, 60, 115},  {116, 60, 115},  {114, 976, 114}, {236, 584, 32}, {232, 1040, 232},
    {237, 584, 32},  {32, 584, 32},   {33, 564, 33},   {38, 564, 33},  {34, 12, 34},
    {39, 101, 39},   {2, 2452, 2},    {4, 52, 4},      {6, 255, 6},    {7, 36, 7},
    {8, 372, 8},     {9, 136, 9},     {10, 72, 10},    {13, 244, 13},  {15, 40, 15},
    {17, 368, 17},   {105, 36, 105},  {108, 148, 108}, {118, 368, 17}, {110, 108, 110},
    {170, 252, 170}, {159, 172, 159}, {160, 52, 160},  {161, 8, 161},  {162, 8, 162},
    {150, 400, 150}, {151, 128, 151}, {154, 88, 154},  {155, 92, 155}, {156, 92, 156},
    {163, 212, 163}, {168, 264, 168}, {164, 8, 164},   {165, 92, 165}, {166, 8, 166},
    {176, 180, 176}, {177, 8, 177},   {178, 52, 178},  {179, 8, 179},  {103, 136, 103},
    {201, 112, 201},
};

} // namespace

std::optional<ServerFrame> ServerFrameOf(std::uint8_t code) {
  switch (code) {
  case 101:
  case 111:
    return ServerFrame{ServerFrame::Kind::Empty, 0, 0, code};
  case 104:
    // The two sizes differ here, 0 and 2768, whereas a fixed body passes its one size twice.
    return ServerFrame{ServerFrame::Kind::ChatMessage, 0, 217 + 2551, code};
  case 200:
    return ServerFrame{ServerFrame::Kind::SystemNotice, 0, 112 + 2048, code};
  default:
    break;
  }
  for (const Row &row : kFixed) {
    if (row.code == code) {
      return ServerFrame{ServerFrame::Kind::Fixed, row.size, row.size, row.layout};
    }
  }
  return std::nullopt;
}

} // namespace zarvelin
