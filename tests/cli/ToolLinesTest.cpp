// The engine's lines as the tool shows them: advice to press a button of the window is cut off,
// since the tool's own message says what to run.
#include <gtest/gtest.h>

#include "cli/LinkRun.h"

namespace {

TEST(WithoutWindowAdvice, TheWindowsButtonIsNotAdvisedInATerminal) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки, метка осталась в "
       "загрузчике: нажмите \"Зашить стертую метку\" с файлом прошивки, чтобы вернуть ее к работе",
       "Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки, метка осталась в загрузчике"},
      {"Связь с загрузчиком метки потеряна, прошивка прервана. Если метка осталась стертой, "
       "поднесите ее к адаптеру и нажмите \"Зашить стертую метку\"",
       "Связь с загрузчиком метки потеряна, прошивка прервана."},
      {"Прошивка метки не изменена. Выберите другой файл прошивки",
       "Прошивка метки не изменена. Выберите другой файл прошивки"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vx::cli::WithoutWindowAdvice(QString::fromUtf8(c.line)).toStdString(), c.shown);
}

}  // namespace
