#include "EventLogMenu.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include "EventLog.h"

namespace vx {

EventLogMenu::EventLogMenu(EventLog& log, Seams seams, QWidget* parent)
    : QObject(parent), log_(log), seams_(std::move(seams)) {
  findBar_ = new QWidget(parent);
  auto* layout = new QHBoxLayout(findBar_);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->addWidget(new QLabel(QStringLiteral("Найти:"), findBar_));
  findText_ = new QLineEdit(findBar_);
  layout->addWidget(findText_, 1);
  next_ = new QPushButton(QStringLiteral("Далее"), findBar_);
  previous_ = new QPushButton(QStringLiteral("Назад"), findBar_);
  auto* close = new QToolButton(findBar_);
  close->setText(QStringLiteral("×"));
  layout->addWidget(next_);
  layout->addWidget(previous_);
  layout->addWidget(close);
  findBar_->hide();

  connect(findText_, &QLineEdit::returnPressed, this, [this] { FindNext(false); });
  connect(next_, &QPushButton::clicked, this, [this] { FindNext(false); });
  connect(previous_, &QPushButton::clicked, this, [this] { FindNext(true); });
  connect(close, &QToolButton::clicked, this, [this] { HideFind(); });
  // Esc in the bar closes it. Not as a shortcut: the window's own Esc (the firmware page's
  // cancel key) would make both ambiguous and neither would fire. The bar takes the key first.
  for (QWidget* w : std::initializer_list<QWidget*>{findBar_, findText_, next_, previous_, close})
    w->installEventFilter(this);

  QPlainTextEdit* box = log_.Box();
  box->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(box, &QWidget::customContextMenuRequested, this, [this, box](const QPoint& at) {
    QMenu* menu = BuildMenu(at);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(box->viewport()->mapToGlobal(at));
  });
  auto* find = new QShortcut(QKeySequence::Find, box);
  find->setContext(Qt::WidgetShortcut);
  connect(find, &QShortcut::activated, this, [this] { ShowFind(); });
}

QMenu* EventLogMenu::BuildMenu(const QPoint& at) {
  QPlainTextEdit* box = log_.Box();
  // The box's own entries ("Copy", "Select All" of a read-only box) first.
  QMenu* menu = box->createStandardContextMenu(at);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Найти..."), this, [this] { ShowFind(); });
  QMenu* levels = menu->addMenu(QStringLiteral("Показывать"));
  const std::pair<int, const char*> kinds[] = {
      {LogInfo, "Сообщения"}, {LogError, "Ошибки"}, {LogSuccess, "Успешные действия"}};
  for (const auto& [level, name] : kinds) {
    QAction* a = levels->addAction(QString::fromUtf8(name));
    a->setCheckable(true);
    const unsigned bit = EventLog::LevelBit(level);
    a->setChecked(log_.ShownLevels() & bit);
    connect(a, &QAction::toggled, this,
            [this, bit](bool on) { log_.ShowLevels(on ? log_.ShownLevels() | bit
                                                      : log_.ShownLevels() & ~bit); });
  }
  menu->addAction(QStringLiteral("Сохранить журнал..."), this, [this] {
    const QString path =
        seams_.saveAs ? seams_.saveAs(QStringLiteral("Сохранить журнал"),
                                      QStringLiteral("Текст (*.txt);;Страница с цветами (*.html)"))
                      : QString();
    if (!path.isEmpty()) Save(path);
  });
  if (seams_.captureFile && seams_.toggleCapture) {
    menu->addSeparator();
    const QString file = seams_.captureFile();
    menu->addAction(file.isEmpty()
                        ? QStringLiteral("Записывать обмен с адаптером в файл...")
                        : QStringLiteral("Остановить запись обмена (%1)").arg(file),
                    this, [this] { seams_.toggleCapture(); });
  }
  return menu;
}

bool EventLogMenu::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      event->accept();  // an override accepted: the key comes to the bar, no shortcut sees it
      if (type == QEvent::KeyPress) HideFind();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void EventLogMenu::HideFind() {
  const bool hadFocus = findBar_->isAncestorOf(QApplication::focusWidget());
  findBar_->hide();
  if (hadFocus) log_.Box()->setFocus();
}

void EventLogMenu::ShowFind() {
  findBar_->show();
  findText_->setFocus();
  findText_->selectAll();
}

bool EventLogMenu::Save(const QString& path) {
  const bool html = path.endsWith(QLatin1String(".html"), Qt::CaseInsensitive) ||
                    path.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive);
  QString why;
  if (log_.SaveShown(path, html, &why)) return true;
  if (seams_.report) seams_.report(QStringLiteral("Журнал не сохранен в %1: %2").arg(path, why));
  return false;
}

void EventLogMenu::FindNext(bool backwards) {
  const bool found = log_.Find(findText_->text(), backwards);
  // Not found: the field says so in red until the text changes.
  findText_->setStyleSheet(found || findText_->text().isEmpty()
                               ? QString()
                               : QStringLiteral("QLineEdit { background: #ffd0d0; }"));
}

}  // namespace vx
