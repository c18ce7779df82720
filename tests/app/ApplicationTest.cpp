/*
 * Passes callables that throw or return through DeliverGuarded, checking that a throw becomes a
 * recorded dialog and a false return instead of escaping to the caller.
 */
#include <stdexcept>

#include "FormFixture.h"
#include "app/Application.h"

namespace {

TEST(Application, AnEscapingExceptionIsShownAndTheProgramGoesOn) {
  vxtest::ScriptedDialogs dialogs;
  // Starts true, so the false expected after the throw has to be written by the guarded call.
  bool result = true;
  EXPECT_FALSE(vx::DeliverGuarded([]() -> bool { throw std::runtime_error("Ошибка записи"); },
                                  dialogs, result));
  EXPECT_FALSE(result);
  EXPECT_FALSE(vx::DeliverGuarded([]() -> bool { throw 42; }, dialogs, result));
  ASSERT_EQ(dialogs.calls.size(), 2u);
  EXPECT_EQ(dialogs.calls[0].text, QStringLiteral("Ошибка записи"));
  EXPECT_EQ(dialogs.calls[0].icon, vx::DialogIcon::Error);
  EXPECT_EQ(dialogs.calls[1].text, QString());  // not a std::exception: an empty message

  // result is still false from the throws, so reading true afterwards shows this call stored it;
  // the dialog count stays at 2.
  EXPECT_TRUE(vx::DeliverGuarded([] { return true; }, dialogs, result));
  EXPECT_TRUE(result);
  EXPECT_EQ(dialogs.calls.size(), 2u);
}

}  // namespace
