# signin.py, signin.acgi for Flask: a sign-in kept in a signed cookie session.
#   GET / (who is signed in, or the form), POST /login name=&password=, POST /logout
import hmac

from flask import Flask, redirect, render_template, request, session, url_for

app = Flask(__name__)
app.secret_key = open("/etc/flask/signin.key", "rb").read()
USERS = {"ada": "correct horse"}  # a real site keeps password hashes


@app.get("/")
def home():
    user = session.get("user")
    return render_template("welcome.html", user=user) if user else render_template("signin.html")


@app.post("/login")
def login():
    name, password = request.form.get("name", ""), request.form.get("password", "")
    if name not in USERS or not hmac.compare_digest(USERS[name].encode(), password.encode()):
        return render_template("signin.html", error="Wrong name or password."), 401
    session["user"] = name
    return redirect(url_for("home"))


@app.post("/logout")
def logout():
    session.pop("user", None)
    return redirect(url_for("home"))
