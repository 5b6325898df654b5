/*
 * Checks that key_code_name turns X11 key codes into key code names, and that codes it has no name
 * for, such as 0, 8, 92 and values above 255, come back as "Unidentified".
 */
#include "window/key_names.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace {

TEST(KeyCodeName, MapsX11KeycodesToCodeNames) {
  // X11 key code = evdev code + 8.
  const std::vector<std::pair<unsigned, std::string_view>> cases{
      {9, "Escape"},       {10, "Digit1"},      {19, "Digit0"},     {36, "Enter"},
      {38, "KeyA"},        {52, "KeyZ"},        {50, "ShiftLeft"},  {62, "ShiftRight"},
      {65, "Space"},       {67, "F1"},          {95, "F11"},        {96, "F12"},
      {90, "Numpad0"},     {104, "NumpadEnter"}, {113, "ArrowLeft"}, {114, "ArrowRight"},
      {111, "ArrowUp"},    {116, "ArrowDown"},  {94, "IntlBackslash"}, {133, "MetaLeft"},
      {135, "ContextMenu"}, {191, "F13"},       {202, "F24"},
  };
  // Streaming the key code labels a failing case, so a wrong name points straight at the entry
  // that produced it.
  for (const auto& [keycode, name] : cases) EXPECT_EQ(pavix::key_code_name(keycode), name) << keycode;
}

TEST(KeyCodeName, UnknownCodesAreUnidentified) {
  // The list mixes codes below the table's first entry, a gap inside it and values far past 255,
  // so all three ways of missing a name are covered.
  for (unsigned keycode : {0u, 7u, 8u, 92u, 255u, 256u, 100000u}) {
    EXPECT_EQ(pavix::key_code_name(keycode), "Unidentified") << keycode;
  }
}

}  // namespace
