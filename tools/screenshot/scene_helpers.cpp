// Scenes of the shared UI helpers: buttons, gamepad list, text objects,
// domain entry and the information window.
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "gui/buttons.h"
#include "gui/domain_entry.h"
#include "gui/gamepad.h"
#include "gui/info_window.h"
#include "gui/text_objects.h"
#include "i18nutil/i18n.h"
#include "screenshot/scene.h"

namespace velmora::screenshot {
namespace {

// Base widget for most scenes: it fills its own background so the grab is not transparent, and the
// small height grows through adjustSize or a later resize.
QWidget* panel(int width) {
  auto* w = new QWidget;
  w->setAutoFillBackground(true);
  w->resize(width, 10);
  return w;
}

SceneRegistrar buttons({"buttons", "every shared button constructor", [] {
                          auto* w = panel(350);
                          // The layout is created on w, so the widgets added to it end up owned by
                          // w and are deleted with it.
                          auto* grid = new QGridLayout(w);
                          // The array holds exactly ten buttons, the count the loop below uses.
                          QWidget* all[] = {gui::NewUpdateButton(),  gui::NewBotButton({}),
                                            gui::NewLoginButton(),   gui::NewCollectDomainsButton(),
                                            gui::NewSearchButton(),  gui::NewDomainCollectionHelpButton({}),
                                            gui::NewRefreshButton(), gui::NewStopButton(),
                                            gui::NewPrevButton(),    gui::NewNextButton()};
                          // Two buttons per row: i / 2 gives the row and i % 2 the column, so
                          // button 7 lands in row 3, column 1.
                          for (int i = 0; i < 10; ++i) grid->addWidget(all[i], i / 2, i % 2);
                          w->adjustSize();
                          return w;
                        }});

SceneRegistrar list({"gamepad-list", "a server list with one row focused and one selected", [] {
                       auto* w = panel(350);
                       auto* box = new QVBoxLayout(w);
                       // The list gets a row count, a factory that builds one row widget, and a
                       // fill function called with a row's index and its widget.
                       auto* l = gui::NewGamepadList(
                           [] { return 5; },
                           [] {
                             // Each row stacks two labels on the left, then a stretch pushes a
                             // translated status label to the right edge.
                             auto* row = new QWidget;
                             auto* h = new QHBoxLayout(row);
                             auto* v = new QVBoxLayout;
                             v->addWidget(gui::defaultTextLabel({}));
                             v->addWidget(gui::smallTextLabel({}));
                             h->addLayout(v);
                             h->addStretch();
                             h->addWidget(gui::smallTextLabel(QString::fromStdString(i18nutil::T("vpnoff"))));
                             return row;
                           },
                           [](int id, QWidget* row) {
                             auto labels = row->findChildren<QLabel*>();
                             // Indices start at 0, so row 0 shows "Server 1" and "Region 1".
                             labels[0]->setText(QString("Server %1").arg(id + 1));
                             labels[1]->setText(QString("Region %1").arg(id + 1));
                           });
                       // Select(1) selects the second row, while setCurrentRow with NoUpdate moves
                       // focus to the fourth row without changing the selection, so both looks
                       // appear in one picture.
                       l->Select(1);
                       l->setCurrentRow(3, QItemSelectionModel::NoUpdate);
                       box->addWidget(l);
                       // The size is set after the list is added and gives the five rows a 350 by
                       // 320 frame.
                       w->resize(350, 320);
                       return w;
                     }});

SceneRegistrar texts({"text-objects", "default, bold and small text labels", [] {
                        auto* w = panel(350);
                        auto* box = new QVBoxLayout(w);
                        // Every label text comes from i18nutil::T, so the picture follows the
                        // language chosen with --lang.
                        box->addWidget(gui::boldTextLabel(QString::fromStdString(i18nutil::T("settings"))));
                        box->addWidget(
                            gui::defaultTextLabel(QString::fromStdString(i18nutil::T("connectionType"))));
                        box->addWidget(
                            gui::smallTextLabel(QString::fromStdString(i18nutil::T("trafficRoutingRules"))));
                        w->adjustSize();
                        return w;
                      }});

SceneRegistrar entry({"domain-entry", "the domain entry, valid above and with a bad line below", [] {
                        auto* w = panel(350);
                        auto* box = new QVBoxLayout(w);
                        auto placeholder = QString::fromStdString(i18nutil::T("enterProxyDomains"));
                        // The first entry holds only valid lines, one of them a Cyrillic domain;
                        // the second adds "bad..name", which has an empty part between its dots.
                        box->addWidget(gui::NewEntryProxyDomains("example.com\nпример.рф\n", placeholder));
                        auto* bad = gui::NewEntryProxyDomains("example.com\nbad..name\n", placeholder);
                        box->addWidget(bad);
                        // The bad entry's validation error is shown below it, so the message
                        // appears in the picture.
                        box->addWidget(gui::smallTextLabel(bad->validationError()));
                        w->adjustSize();
                        return w;
                      }});

SceneRegistrar info({"info-window", "ShowInfo with an error message", []() -> QWidget* {
                       // ShowInfo returns nothing to grab, so events are processed to let its
                       // window appear, and then the top-level widget named "infoWindow" is
                       // returned.
                       gui::ShowInfo(i18nutil::T("error"), i18nutil::T("connectProxyFirst"));
                       QApplication::processEvents();
                       for (QWidget* top : QApplication::topLevelWidgets()) {
                         if (top->objectName() == "infoWindow") return top;
                       }
                       // If no such window appears, a blank panel 300 wide is returned, so the
                       // tool still has a widget to render.
                       return panel(300);
                     }});

}  // namespace
}  // namespace velmora::screenshot
