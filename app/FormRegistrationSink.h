// Where a registration on the production server reports in the window.
#pragma once

#include "MainForm.h"
#include "Text.h"
#include "check/Registration.h"

// Where a registration reports: the event log, a warning box, and a line that says what a
// blocked request waits for.
class FormRegistrationSink : public vx::check::RegistrationSink {
 public:
  explicit FormRegistrationSink(TMainForm& form) : f_(form) {}
  void Log(int level, const std::string& text) override {
    f_.LogLine(level, f_.Link().TagNumber(), vx::FromUtf8(text));
  }
  void Warning(const std::string& text) override {
    f_.dialogs().MessageBox(&f_, QStringLiteral("Регистрация на сервере"), vx::FromUtf8(text),
                            vx::DialogIcon::Warning, vx::DialogButtons::Ok);
  }
  void Waiting(const std::string& text) override { f_.ShowRegistrationWait(vx::FromUtf8(text)); }
  void WaitOver() override { f_.ShowRegistrationWait(QString()); }

 private:
  TMainForm& f_;
};
